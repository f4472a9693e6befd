/*
 * Keeps the three HUD channels' state machines and the request path that feeds them. hud_msg_push
 * and hud_msg_dismiss only create a HudMsgRequest entity; hud_msg_request_system later applies
 * each one through hud_msg_apply to the HudMessages singleton and deletes it, sending delayed
 * pushes to the channel's delayed list and the rest to hud_msg_enqueue. hud_msg_tick_system runs
 * hud_msg_age on each channel, which releases due delayed messages, advances the fade and duration
 * timers and brings in the queue head once the channel is empty. Component and system ids are
 * cached per world in words that pair the world id with the id.
 */
#include "gameplay/hud/hud_messages.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "lib/log.h"

// ---------------------------------------------------------------------------------------------
// Channel rules

// The used length of a text field, at most its size and never ending inside a UTF-8 sequence.
static u32 hud_msg_clamp_len(const char* text, u32 len, u32 size) {
    // A length that fits is kept, even one ending inside a sequence.
    if (len <= size) return len;
    u32 n = size;
    // Back off over the continuation bytes of a sequence the cut would split.
    u32 back = 0;
    while (back < 3 && back < n && ((u8)text[n - 1 - back] & 0xC0) == 0x80) ++back;
    // When every byte before the cut is a continuation byte there is no lead byte to inspect, and
    // n stays at size.
    if (back < n) {
        const u8 lead = (u8)text[n - 1 - back];
        // The sequence length comes from the lead byte's high bits.
        const u32 need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // A sequence needing more bytes than fit is dropped whole: lead 0xE2 at index 254 and one
        // continuation at 255 gives back = 1 and need = 3, so n becomes 254; a complete two-byte
        // sequence there keeps 256.
        if (need > back + 1) n -= back + 1;
    }
    return n;
}

// Runs at push and again at apply, so the stored lengths never exceed their fields.
static void hud_msg_clamp(HudMessage* m) {
    m->title_len = hud_msg_clamp_len(m->title, m->title_len, HUD_MSG_TITLE_BYTES);
    m->subtitle_len = hud_msg_clamp_len(m->subtitle, m->subtitle_len, HUD_MSG_SUBTITLE_BYTES);
    m->badge_len = hud_msg_clamp_len(m->badge, m->badge_len, HUD_MSG_BADGE_BYTES);
}

// Each show adds 1 to serial and restarts the shown timer; keep_alpha lets a fade in continue from
// the current alpha, and with no fade in the message appears at full alpha.
static void hud_msg_show(const HudMsgChannelSettings* s, HudMsgChannel* c, const HudMessage* message, b32 keep_alpha) {
    c->current = *message;
    c->serial++;
    c->shown = 0.0f;
    if (!keep_alpha) c->alpha = 0.0f;
    if (s->fade_in > 0.0f) {
        c->state = HUD_MSG_FADING_IN;
    } else {
        c->alpha = 1.0f;
        c->state = HUD_MSG_SHOWING;
    }
}

// Ends what the channel shows: a fade out, or empty at once without one.
static void hud_msg_stop(const HudMsgChannelSettings* s, HudMsgChannel* c) {
    if (s->fade_out > 0.0f) {
        c->state = HUD_MSG_FADING_OUT;
    } else {
        c->state = HUD_MSG_EMPTY;
        c->alpha = 0.0f;
    }
}

// Updates a message of the same non-zero id, current or queued; true when one was found.
static b32 hud_msg_update_in_place(const HudMsgChannelSettings* s, HudMsgChannel* c, const HudMessage* message) {
    // Only a non-empty channel's current message can match; the caller already rules out id 0.
    if (c->state != HUD_MSG_EMPTY && c->current.id == message->id) {
        c->current = *message;
        c->shown = 0.0f;
        // A message fading out is brought back by fading in from its current alpha.
        if (c->state == HUD_MSG_FADING_OUT) {
            if (s->fade_in > 0.0f) {
                c->state = HUD_MSG_FADING_IN;
            } else {
                // Showing is fully visible: a message left in state 2 below alpha 1 would stay faint.
                c->state = HUD_MSG_SHOWING;
                c->alpha = 1.0f;
            }
        }
        return 1;
    }
    for (u32 i = 0; i < c->queue_count; ++i) {
        if (c->queue[i].id != message->id) continue;
        // The queued copy is replaced in its slot; its place in the queue is not recomputed.
        c->queue[i] = *message;
        return 1;
    }
    return 0;
}

static void hud_msg_replace(const HudMsgChannelSettings* s, HudMsgChannel* c, const HudMessage* message) {
    // Replace mode drops the queue but leaves the delayed list.
    c->queue_count = 0;
    switch (c->state) {
        case HUD_MSG_FADING_IN:
        case HUD_MSG_SHOWING:
            // With restart the message fades in again from alpha 0 and serial grows; without it
            // only the content and shown timer change, and alpha and serial stay.
            if (s->restart) {
                hud_msg_show(s, c, message, 0);
            } else {
                c->current = *message;
                c->shown = 0.0f;
            }
            break;
        // A fading-out message is taken over from its current alpha unless restart asks for a fade
        // from 0.
        case HUD_MSG_FADING_OUT: hud_msg_show(s, c, message, !s->restart); break;
        default: hud_msg_show(s, c, message, 0); break;
    }
}

static void hud_msg_queue(const HudMsgChannelSettings* s, HudMsgChannel* c, const HudMessage* message) {
    if (c->queue_count == HUD_MSG_QUEUE) {
        // A full queue drops the new message unless it outranks the last, lowest entry, which is
        // then dropped instead.
        if (c->queue[HUD_MSG_QUEUE - 1].priority >= message->priority) {
            LOG_WARN("hud", "hud_msg: channel queue full, message dropped");
            return;
        }
        c->queue_count--;  // the lowest queued message is lost
    }
    u32 at = 0;
    while (at < c->queue_count && c->queue[at].priority >= message->priority) ++at;
    memmove(&c->queue[at + 1], &c->queue[at], (c->queue_count - at) * sizeof(HudMessage));
    c->queue[at] = *message;
    c->queue_count++;
    const b32 visible = c->state == HUD_MSG_FADING_IN || c->state == HUD_MSG_SHOWING;
    // A higher-priority arrival stops the visible message; once the channel is empty, hud_msg_age
    // shows the queue head, and the stopped message is not re-queued.
    if (visible && c->current.priority < message->priority) hud_msg_stop(s, c);
}

void hud_msg_enqueue(HudMessages* m, const HudMessage* message) {
    KX_ASSERTF(message->channel < HUD_MSG_CHANNELS, "assert triggered: hud_msg_enqueue: channel out of range");
    const HudMsgChannelSettings* s = &m->settings[message->channel];
    HudMsgChannel* c = &m->channels[message->channel];
    // Id 0 never updates in place.
    if (message->id != 0 && hud_msg_update_in_place(s, c, message)) return;
    // Only replace == 1 means replace mode; any other value queues.
    if (s->replace == 1) {
        hud_msg_replace(s, c, message);
    } else if (c->state == HUD_MSG_EMPTY && c->queue_count == 0) {
        hud_msg_show(s, c, message, 0);
    } else {
        // An empty channel that still holds a queue was just interrupted: the next tick shows the
        // queue's head, so a later, lower message must wait its turn rather than jump ahead.
        hud_msg_queue(s, c, message);
    }
}

static void hud_msg_age_delayed(HudMessages* m, u32 channel, f32 dt) {
    HudMsgChannel* c = &m->channels[channel];
    u32 i = 0;
    // Due entries are removed by shifting the rest down, so i is not advanced after a removal.
    while (i < c->delayed_count) {
        HudMsgDelayed* d = &c->delayed[i];
        d->delay -= dt;
        if (d->delay > 0.0f) {
            ++i;
            continue;
        }
        HudMessage due = d->message;
        due.channel = channel;
        c->delayed_count--;
        memmove(&c->delayed[i], &c->delayed[i + 1], (c->delayed_count - i) * sizeof(HudMsgDelayed));
        // hud_msg_enqueue never touches the delayed list, so the loop's index and count stay
        // valid.
        hud_msg_enqueue(m, &due);
    }
}

void hud_msg_age(HudMessages* m, u32 channel, f32 dt) {
    KX_ASSERTF(channel < HUD_MSG_CHANNELS, "assert triggered: hud_msg_age: channel out of range");
    const HudMsgChannelSettings* s = &m->settings[channel];
    HudMsgChannel* c = &m->channels[channel];
    // Delayed messages are released before the state advances, so one due this tick can start in
    // the same tick.
    hud_msg_age_delayed(m, channel, dt);
    switch (c->state) {
        case HUD_MSG_FADING_IN:
            // Fade in adds dt / fade_in: fade_in 0.5 and dt 0.1 add 0.2 a tick.
            c->alpha = s->fade_in > 0.0f ? c->alpha + dt / s->fade_in : 1.0f;
            if (c->alpha >= 1.0f) {
                c->alpha = 1.0f;
                c->state = HUD_MSG_SHOWING;
                c->shown = 0.0f;
            }
            return;
        case HUD_MSG_SHOWING:
            // A duration of 0, less or NaN keeps the message until it is replaced or dismissed.
            if (!(c->current.duration > 0.0f)) return;
            c->shown += dt;
            if (c->shown < c->current.duration) return;
            hud_msg_stop(s, c);
            // Without a fade out the channel is already empty, so it falls through and shows the
            // queue head this tick.
            if (c->state != HUD_MSG_EMPTY) return;
            break;
        case HUD_MSG_FADING_OUT:
            c->alpha = s->fade_out > 0.0f ? c->alpha - dt / s->fade_out : 0.0f;
            if (c->alpha > 0.0f) return;
            c->alpha = 0.0f;
            c->state = HUD_MSG_EMPTY;
            break;
        default: break;
    }
    // Reached only by a channel that is empty now, whether it just became so or already was.
    if (c->queue_count == 0) return;
    const HudMessage head = c->queue[0];
    c->queue_count--;
    memmove(&c->queue[0], &c->queue[1], c->queue_count * sizeof(HudMessage));
    hud_msg_show(s, c, &head, 0);
}

void hud_msg_apply_dismiss(HudMessages* m, u32 channel) {
    KX_ASSERTF(channel < HUD_MSG_CHANNELS, "assert triggered: hud_msg_apply_dismiss: channel out of range");
    HudMsgChannel* c = &m->channels[channel];
    // Dismiss also clears the delayed list; a message already fading out keeps fading, and an
    // empty channel stays empty.
    c->queue_count = 0;
    c->delayed_count = 0;
    if (c->state == HUD_MSG_FADING_IN || c->state == HUD_MSG_SHOWING) hud_msg_stop(&m->settings[channel], c);
}

static void hud_msg_apply(HudMessages* m, const HudMsgRequest* r) {
    if (r->channel >= HUD_MSG_CHANNELS) return;  // only hud_msg_push and hud_msg_dismiss make requests
    if (r->op == HUD_MSG_OP_DISMISS) {
        hud_msg_apply_dismiss(m, r->channel);
        return;
    }
    // Ops other than push and dismiss are ignored.
    if (r->op != HUD_MSG_OP_PUSH) return;
    HudMessage message = r->message;
    message.channel = r->channel;
    hud_msg_clamp(&message);
    // A delay of 0, less or NaN sends the message straight to the channel.
    if (!(message.delay > 0.0f)) {
        hud_msg_enqueue(m, &message);
        return;
    }
    HudMsgChannel* c = &m->channels[r->channel];
    if (c->delayed_count == HUD_MSG_DELAYED) {
        LOG_WARN("hud", "hud_msg: channel delay list full, message dropped");
        return;
    }
    // The stored message keeps its delay field; hud_msg_enqueue ignores it when the entry comes
    // due.
    c->delayed[c->delayed_count].message = message;
    c->delayed[c->delayed_count].delay = message.delay;
    c->delayed_count++;
}

// ---------------------------------------------------------------------------------------------
// Requests and systems

static const EcsTerm kRequestTerms[2] = {
    ECS_TERM(HudMsgRequest, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_SINGLETON_TERM("HudMessages", ECS_ACCESS_READ_WRITE),
};
static const EcsTerm kTickTerms[1] = {
    ECS_SINGLETON_TERM("HudMessages", ECS_ACCESS_READ_WRITE),
};

// (world id << 32) | id caches; a zeroed cache never matches.
static u64 g_request_component;
static u64 g_request_system;
static u64 g_tick_system;

static u64 hud_msg_request_component(EcsWorld* w) {
    // Acquire pairs with the release store below; the high half holds the world id and the low
    // half the component id.
    const u64 cached = __atomic_load_n(&g_request_component, __ATOMIC_ACQUIRE);
    if ((u32)(cached >> 32) == w->id) return (u32)cached;
    const u64 id = ECS_COMPONENT_REGISTER(w, HudMsgRequest);  // under the world's lock
    __atomic_store_n(&g_request_component, (u64)w->id << 32 | (u32)id, __ATOMIC_RELEASE);
    return id;
}

static void hud_msg_request(EcsWorld* w, const HudMsgRequest* r) {
    const u64 component = hud_msg_request_component(w);
    // Each request is its own entity, deleted by hud_msg_request_system once applied.
    const EcsEntity e = ecs_entity_new(w);
    ecs_set(w, e, component, r);
}

void hud_msg_push(EcsWorld* w, const HudMessage* message) {
    KX_ASSERTF(message->channel < HUD_MSG_CHANNELS && message->kind < HUD_MSG_KINDS,
               "assert triggered: hud_msg_push: channel or kind out of range");
    HudMsgRequest r = {};
    r.op = HUD_MSG_OP_PUSH;
    r.channel = message->channel;
    r.message = *message;
    hud_msg_clamp(&r.message);
    hud_msg_request(w, &r);
}

void hud_msg_dismiss(EcsWorld* w, u32 channel) {
    KX_ASSERTF(channel < HUD_MSG_CHANNELS, "assert triggered: hud_msg_dismiss: channel out of range");
    HudMsgRequest r = {};
    r.op = HUD_MSG_OP_DISMISS;
    r.channel = channel;
    hud_msg_request(w, &r);
}

void hud_msg_request_system(EcsIter* it) {
    void* cols[2];
    ecs_iter_columns(it, kRequestTerms, 2, cols);
    const HudMsgRequest* requests = (const HudMsgRequest*)cols[0];
    HudMessages* m = (HudMessages*)cols[1];
    // Without the request column or the singleton nothing is applied and the request entities stay
    // for a later run.
    if (!requests || !m) return;
    for (u32 i = 0; i < it->count; ++i) {
        hud_msg_apply(m, &requests[i]);
        // Deleting right after applying means each request takes effect once.
        ecs_entity_delete(it->world, it->entities[i]);
    }
}

void hud_msg_tick_system(EcsIter* it) {
    HudMessages* m = (HudMessages*)it->singletons[0];
    if (!m) return;
    // All three channels age by the same dt, in channel order.
    for (u32 c = 0; c < HUD_MSG_CHANNELS; ++c) hud_msg_age(m, c, it->dt);
}

HudMessages* hud_msg_init(EcsWorld* w, const HudMsgChannelSettings* settings) {
    const i32 id = ecs_resource_ensure(w, sizeof(HudMessages), alignof(HudMessages), "HudMessages");
    HudMessages* m = (HudMessages*)ecs_resource_get_or_alloc(w, id);
    // Zeroing leaves every channel empty at alpha 0 with serial 0; without settings every channel
    // queues with no fades.
    memset(m, 0, sizeof *m);
    if (settings) memcpy(m->settings, settings, sizeof m->settings);
    // Registers the request component here so the cache is filled before any push.
    hud_msg_request_component(w);
    return m;
}

static u32 hud_msg_system(EcsWorld* w, u64* cache, EcsSystemFn body, const EcsTerm* terms, i32 count, const char* name) {
    // The system is registered again only when the cached world id differs from this world's.
    if ((u32)(*cache >> 32) != w->id) {
        const EcsSystem* sys = ecs_system_register(w, body, terms, count, ECS_MODE_SINGLE, 0, name);
        *cache = (u64)w->id << 32 | sys->index;
    }
    return (u32)*cache;
}

void hud_msg_schedule(EcsWorld* w) {
    // Only the main lane queues the systems; other lanes return without doing anything.
    if (!is_main_thread()) return;
    // The request system is queued ahead of the tick system.
    ecs_system_enqueue(w, hud_msg_system(w, &g_request_system, hud_msg_request_system, kRequestTerms, 2,
                                         "hud_msg_request_system"));
    ecs_system_enqueue(w, hud_msg_system(w, &g_tick_system, hud_msg_tick_system, kTickTerms, 1, "hud_msg_tick_system"));
}

bool hud_msg_current(const HudMessages* m, u32 channel, HudMsgCurrent* out) {
    // A null singleton or a channel past 2 also gives false.
    if (!m || channel >= HUD_MSG_CHANNELS || m->channels[channel].state == HUD_MSG_EMPTY) return false;
    const HudMsgChannel* c = &m->channels[channel];
    // The pointer points into the singleton and shows whatever later becomes the channel's current
    // message.
    out->message = &c->current;
    out->state = c->state;
    out->alpha = c->alpha;
    out->serial = c->serial;
    out->reserved = 0;
    return true;
}
