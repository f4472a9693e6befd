// HUD message channels: requests through the ECS (pushes from every lane, the queue, delays,
// dismissals) and the channel rules (fades, replace mode, priorities, in-place updates).
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "ecs/ecs_test_support.h"
#include "engine/ecs/ecs_schedule.h"
#include "gameplay/hud/hud_messages.h"

namespace {

// Tests the HUD message channels in two ways. Through the world, hud_msg_push and hud_msg_dismiss
// create requests that a frame of hud_msg_schedule plus ecs_flush_dt applies. Directly on a
// HudMessages value, hud_msg_enqueue, hud_msg_age and hud_msg_apply_dismiss need no world at all.
// Each channel keeps a current message with its state, alpha and shown time, a priority-sorted
// queue of at most eight, a delay list of at most eight, and a serial that grows with each new
// show. The channel settings are, in the order the cases fill them, a replace flag, the fade-in
// and fade-out times, and a restart flag.
HudMessage msg(const char* title, i32 priority = 0, f32 duration = 0.0f, u32 channel = 0, u32 id = 0) {
    HudMessage m = {};
    m.channel = channel;
    m.title_len = (u32)strlen(title);
    memcpy(m.title, title, m.title_len);
    m.priority = priority;
    m.duration = duration;
    m.id = id;
    return m;
}

std::string title_of(const HudMessage& m) { return std::string(m.title, m.title_len); }

std::vector<std::string> queue_titles(const HudMessages* m, u32 channel) {
    std::vector<std::string> out;
    const HudMsgChannel& c = m->channels[channel];
    for (u32 i = 0; i < c.queue_count; ++i) out.push_back(title_of(c.queue[i]));
    return out;
}

// Gives an empty string when nothing is current, so an empty channel never matches a title.
std::string current_title(const HudMessages* m, u32 channel) {
    HudMsgCurrent cur = {};
    return hud_msg_current(m, channel, &cur) ? title_of(*cur.message) : std::string();
}

HudMessages* messages_of(EcsWorld* w) { return (HudMessages*)ecs_resource_get(w, ecs_resource_find(w, "HudMessages")); }

// One frame as the game runs it: the main lane queues, every lane flushes.
void frame(EcsWorld* w, f32 dt) {
    // dt drives the channels' ageing, so each call advances fades, shown times and delays by dt.
    hud_msg_schedule(w);
    ecs_flush_dt(w, dt);
}

// Channel settings for one channel, the others zero.
HudMessages* init_channel(EcsWorld* w, u32 channel, HudMsgChannelSettings s) {
    // All other channels get zero settings: no replace, no fades, no restart.
    HudMsgChannelSettings all[HUD_MSG_CHANNELS] = {};
    all[channel] = s;
    return hud_msg_init(w, all);
}

// A singleton of our own for the rule tests that need no world.
struct Channels {
    HudMessages m = {};
    // Only the chosen channel's settings are set; all channel state starts zeroed, serial
    // included.
    explicit Channels(HudMsgChannelSettings s, u32 channel = 0) { m.settings[channel] = s; }
    void push(const HudMessage& message) { hud_msg_enqueue(&m, &message); }
    void age(f32 dt, u32 channel = 0) { hud_msg_age(&m, channel, dt); }
    HudMsgChannel& ch(u32 channel = 0) { return m.channels[channel]; }
};

}  // namespace

TEST(HudMessages, QueueFillsDropsAndYieldsToAHigherPriority) {
    ecs_test_lanes(1, [](EcsWorld* w, u32) {
        // No fades and no replace, so a pushed message is fully shown in the frame that applies
        // it.
        HudMessages* m = init_channel(w, 0, {0, 0, 0, 0});
        const HudMessage m0 = msg("M0", 1);
        hud_msg_push(w, &m0);
        frame(w, 1.0f / 60);
        EXPECT_EQ(current_title(m, 0), "M0");
        EXPECT_EQ(m->channels[0].state, (u32)HUD_MSG_SHOWING);
        std::vector<std::string> want;
        // Eight pushes of equal priority fill the queue behind M0 in arrival order; M0 has no
        // duration and stays current throughout.
        for (int i = 1; i <= 8; ++i) {
            const std::string t = "Q" + std::to_string(i);
            const HudMessage q = msg(t.c_str(), 1);
            hud_msg_push(w, &q);
            frame(w, 1.0f / 60);
            want.push_back(t);
        }
        EXPECT_EQ(queue_titles(m, 0), want);
        {
            LogCapture log;
            const HudMessage q9 = msg("Q9", 1);
            hud_msg_push(w, &q9);
            frame(w, 1.0f / 60);
            EXPECT_TRUE(log.has("hud", "hud_msg: channel queue full, message dropped"));
        }
        // The ninth was dropped, not the oldest, because equal priority cannot displace a queued
        // entry.
        EXPECT_EQ(m->channels[0].queue_count, 8u);
        EXPECT_EQ(current_title(m, 0), "M0") << "M0 lasts until replaced";
        const u32 serial = m->channels[0].serial;
        // Priority 2 beats M0's 1, so P interrupts; with no fades it takes over in the same frame,
        // and the serial grows by one.
        const HudMessage p = msg("P", 2);
        hud_msg_push(w, &p);
        frame(w, 1.0f / 60);
        HudMsgCurrent cur = {};
        ASSERT_TRUE(hud_msg_current(m, 0, &cur));
        EXPECT_EQ(title_of(*cur.message), "P");
        EXPECT_EQ(cur.state, (u32)HUD_MSG_SHOWING);
        EXPECT_EQ(cur.alpha, 1.0f);
        EXPECT_EQ(cur.serial, serial + 1);
        EXPECT_EQ(cur.reserved, 0u);
        // After losing Q8 the queue holds Q1 to Q7, and P is not among them because it is now
        // current.
        want.pop_back();
        EXPECT_EQ(queue_titles(m, 0), want) << "Q8 was lost to make room; M0 was current, not queued";
        EXPECT_EQ(ecs_component_count(w, ECS_COMPONENT_REGISTER(w, HudMsgRequest)), 0)
            << "every request entity is deleted";
    });
}

TEST(HudMessagesDeathTest, OutOfRangeChannelOrKindIsFatal) {
    // Channel 3 is one past the three channels, and kind 4 is out of range; a dismiss checks only
    // the channel.
    struct Case {
        const char* what;
        u32 channel, kind;
        bool dismiss;
        const char* message;
    } cases[] = {
        {"push on channel 3", 3, 0, false, "assert triggered: hud_msg_push: channel or kind out of range"},
        {"push of kind 4", 0, 4, false, "assert triggered: hud_msg_push: channel or kind out of range"},
        {"dismiss of channel 3", 3, 0, true, "assert triggered: hud_msg_dismiss: channel out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(ecs_test_lanes(1,
                                    [&c](EcsWorld* w, u32) {
                                        // Init first, so the push or dismiss has a singleton to
                                        // act on.
                                        hud_msg_init(w, nullptr);
                                        if (c.dismiss) {
                                            hud_msg_dismiss(w, c.channel);
                                        } else {
                                            HudMessage m = msg("x");
                                            m.channel = c.channel;
                                            m.kind = c.kind;
                                            hud_msg_push(w, &m);
                                        }
                                    }),
                     rx(c.message));
    }
}

TEST(HudMessages, ReplaceModeSwapsTheTextAtOnceAndRestartsItsTime) {
    // Fades 0.3/0.3; frames of 1/64 s, so times are exact in binary up to the fades' own steps.
    const f32 dt = 1.0f / 64;
    ecs_test_lanes(1, [dt](EcsWorld* w, u32) {
        HudMessages* m = init_channel(w, 0, {1, 0.3f, 0.3f, 0});
        const HudMsgChannel& c = m->channels[0];
        const HudMessage a = msg("A", 0, 3.0f);
        hud_msg_push(w, &a);
        f32 t = 0;  // seconds since A arrived, counting the frame it arrived in
        // Loops while the next frame still ends before 0.3 s, less a 1e-4 margin: 19 frames reach
        // t = 19/64 ≈ 0.297 s, and each must still be fading in.
        while (t + dt < 0.3f - 1e-4f) {
            frame(w, dt);
            t += dt;
            ASSERT_EQ(c.state, (u32)HUD_MSG_FADING_IN) << t;
            ASSERT_LT(c.alpha, 1.0f);
        }
        // Two more frames bring t to 21/64 ≈ 0.328 s, past the 0.3 s fade.
        frame(w, dt);
        frame(w, dt);
        t += 2 * dt;
        EXPECT_EQ(c.state, (u32)HUD_MSG_SHOWING) << "full by 0.3 s";
        EXPECT_EQ(c.alpha, 1.0f);
        // Runs on to 1 s, so B arrives while A is showing with about 2 s of its 3 left.
        while (t < 1.0f) {
            frame(w, dt);
            t += dt;
        }
        const u32 serial = c.serial;
        const HudMessage b = msg("B", 0, 3.0f);
        hud_msg_push(w, &b);
        // Replace mode while showing, with restart clear: the text changes in place.
        frame(w, dt);
        EXPECT_EQ(current_title(m, 0), "B") << "swapped at once";
        EXPECT_EQ(c.state, (u32)HUD_MSG_SHOWING);
        EXPECT_EQ(c.alpha, 1.0f) << "kept fully visible";
        EXPECT_EQ(c.serial, serial) << "updated in place, not shown anew";
        // shown equals one dt: B's arrival frame is counted once, and A's elapsed time is gone.
        EXPECT_EQ(c.shown, dt) << "B's 3 s restarted";
        f32 since_b = dt;
        // Runs until just short of 3.3 s, B's 3 s plus the 0.3 s fade out, stopping two frames
        // early so the fade is still under way.
        while (since_b < 3.3f - 2 * dt) {
            frame(w, dt);
            since_b += dt;
            ASSERT_NE(c.state, (u32)HUD_MSG_EMPTY) << since_b;
        }
        EXPECT_EQ(c.state, (u32)HUD_MSG_FADING_OUT);
        frame(w, dt);
        frame(w, dt);
        frame(w, dt);
        EXPECT_EQ(c.state, (u32)HUD_MSG_EMPTY) << "empty 3.3 s after B";
        HudMsgCurrent cur = {};
        EXPECT_FALSE(hud_msg_current(m, 0, &cur));
    });
}

TEST(HudMessages, ReplaceModeByStateAndRestart) {
    // Each case sets a channel in one state, with alpha 0.4 (0 when empty), 2 s shown and one
    // queued message, then pushes in replace mode. The new message's priority of −5 shows that
    // replace mode ignores priority. Only fading in with restart clear keeps the serial at 0, as
    // an in-place update.
    struct Case {
        const char* what;
        u32 state;
        u32 restart;
        f32 fade_in;
        u32 want_state;
        f32 want_alpha;
        bool shown_anew;
    } cases[] = {
        {"empty: shown from 0", HUD_MSG_EMPTY, 0, 0.5f, HUD_MSG_FADING_IN, 0.0f, true},
        {"fading in, restart clear: in place", HUD_MSG_FADING_IN, 0, 0.5f, HUD_MSG_FADING_IN, 0.4f, false},
        {"showing, restart set: anew from 0", HUD_MSG_SHOWING, 1, 0.5f, HUD_MSG_FADING_IN, 0.0f, true},
        {"fading out, restart clear: keeps its alpha", HUD_MSG_FADING_OUT, 0, 0.5f, HUD_MSG_FADING_IN, 0.4f, true},
        {"fading out, restart set: from 0", HUD_MSG_FADING_OUT, 1, 0.5f, HUD_MSG_FADING_IN, 0.0f, true},
        {"fading out, no fade in: full", HUD_MSG_FADING_OUT, 0, 0.0f, HUD_MSG_SHOWING, 1.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Channels ch({1, c.fade_in, 0.5f, c.restart});
        ch.ch().state = c.state;
        ch.ch().alpha = c.state == HUD_MSG_EMPTY ? 0.0f : 0.4f;
        ch.ch().current = msg("old");
        ch.ch().shown = 2.0f;
        ch.ch().queue[0] = msg("queued");
        ch.ch().queue_count = 1;
        ch.push(msg("new", -5));
        EXPECT_EQ(current_title(&ch.m, 0), "new");
        EXPECT_EQ(ch.ch().state, c.want_state);
        EXPECT_EQ(ch.ch().alpha, c.want_alpha);
        // Every path restarts the shown time, from 2 down to 0.
        EXPECT_EQ(ch.ch().shown, 0.0f);
        EXPECT_EQ(ch.ch().serial, c.shown_anew ? 1u : 0u);
        EXPECT_EQ(ch.ch().queue_count, 0u) << "replace mode empties the queue";
    }
}

TEST(HudMessages, HigherPriorityInterruptsAndIsShownOnTheNextTick) {
    Channels ch({0, 0, 0, 0});
    // Duration 2 s; after 0.5 s A is showing with 1.5 s left when B, of priority 5, arrives.
    ch.push(msg("A", 0, 2.0f));
    ch.age(0.5f);
    ch.push(msg("B", 5));
    EXPECT_EQ(ch.ch().state, (u32)HUD_MSG_EMPTY) << "no fade out: empty at once";
    // The next tick takes the head of the queue, B, as current.
    ch.age(0.1f);
    EXPECT_EQ(current_title(&ch.m, 0), "B");
    EXPECT_EQ(ch.ch().queue_count, 0u) << "A is gone";
    // With a fade out the interrupted message fades first, then the queue's head shows.
    Channels faded({0, 0, 0.5f, 0});
    faded.push(msg("A", 0, 2.0f));
    faded.push(msg("B", 5));
    EXPECT_EQ(faded.ch().state, (u32)HUD_MSG_FADING_OUT);
    faded.age(0.25f);
    EXPECT_EQ(current_title(&faded.m, 0), "A");
    faded.age(0.25f);
    EXPECT_EQ(current_title(&faded.m, 0), "B");
    EXPECT_EQ(faded.ch().alpha, 1.0f);
    // A lower message arriving between the interruption and the next tick waits behind B.
    Channels same_frame({0, 0, 0, 0});
    same_frame.push(msg("A", 0, 2.0f));
    same_frame.push(msg("B", 5));
    same_frame.push(msg("C", 1));
    same_frame.age(0.1f);
    EXPECT_EQ(current_title(&same_frame.m, 0), "B");
    // Only C is left queued: B moved to current, and A was discarded.
    EXPECT_EQ(queue_titles(&same_frame.m, 0), std::vector<std::string>{"C"});
}

TEST(HudMessages, QueueKeepsPriorityThenArrivalOrder) {
    Channels ch({0, 0, 0, 0});
    ch.push(msg("cur", 9));
    const struct {
        const char* t;
        i32 p;
    } pushes[] = {{"a1", 1}, {"b3", 3}, {"c2", 2}, {"d3", 3}, {"e0", 0}, {"f-1", -1}, {"g1", 1}};
    for (const auto& p : pushes) ch.push(msg(p.t, p.p));
    // Sorted by priority, highest first, with ties kept in arrival order: b3 before d3, a1 before
    // g1.
    EXPECT_EQ(queue_titles(&ch.m, 0), (std::vector<std::string>{"b3", "d3", "c2", "a1", "g1", "e0", "f-1"}));
    // A ninth that outranks the last drops the last: equal to the last one is not enough.
    ch.push(msg("h-1", -1));
    ch.push(msg("i-1", -1));
    // h-1 took the eighth slot; i-1 only ties it and is dropped, so the last entry stays h-1.
    EXPECT_EQ(queue_titles(&ch.m, 0).back(), "h-1");
    // j5 outranks the last entry, h-1, so h-1 is dropped and j5 goes to the front; at 5 it stays
    // below cur's 9.
    ch.push(msg("j5", 5));
    EXPECT_EQ(queue_titles(&ch.m, 0), (std::vector<std::string>{"j5", "b3", "d3", "c2", "a1", "g1", "e0", "f-1"}));
    EXPECT_EQ(current_title(&ch.m, 0), "cur") << "a lower priority than the current one interrupts nothing";
}

TEST(HudMessages, DelayedMessageEntersWhenItsTimeHasPassedAndDismissRemovesIt) {
    const f32 dt = 0.25f;
    ecs_test_lanes(1, [dt](EcsWorld* w, u32) {
        HudMessages* m = init_channel(w, 2, {0, 0, 0, 0});
        HudMessage d = msg("later", 0, 0, 2);
        // Delay 1.5 s at dt 0.25: frames 1 to 5 cover 1.25 s, and the sixth reaches 1.5 s.
        d.delay = 1.5f;
        hud_msg_push(w, &d);
        for (int i = 1; i < 6; ++i) {
            frame(w, dt);
            ASSERT_EQ(m->channels[2].state, (u32)HUD_MSG_EMPTY) << "after " << i * dt << " s";
        }
        frame(w, dt);
        EXPECT_EQ(current_title(m, 2), "later") << "shown on the tick at which 1.5 s have passed";
        EXPECT_EQ(m->channels[2].delayed_count, 0u);

        // A dismiss before the time removes it; the message shown goes at once (no fade out).
        hud_msg_push(w, &d);
        frame(w, dt);
        EXPECT_EQ(m->channels[2].delayed_count, 1u);
        // "later" from the first part is still current, so with no fade out the dismiss empties
        // the channel and also clears the delay list.
        hud_msg_dismiss(w, 2);
        frame(w, dt);
        EXPECT_EQ(m->channels[2].state, (u32)HUD_MSG_EMPTY);
        EXPECT_EQ(m->channels[2].delayed_count, 0u);
        // Eight more frames add 2 s, past the 1.5 s delay, so any entry still waiting would have
        // shown.
        for (int i = 0; i < 8; ++i) frame(w, dt);
        EXPECT_EQ(m->channels[2].state, (u32)HUD_MSG_EMPTY) << "the delayed message never arrives";

        // Eight wait at most; the ninth is dropped with a warning.
        LogCapture log;
        // Nine pushes of the delayed message in one frame; the first eight fill the list.
        for (int i = 0; i < 9; ++i) hud_msg_push(w, &d);
        frame(w, dt);
        EXPECT_EQ(m->channels[2].delayed_count, 8u);
        EXPECT_TRUE(log.has("hud", "hud_msg: channel delay list full, message dropped"));
    });
}

TEST(HudMessages, DismissFadesOutOrEmptiesAndClearsTheQueue) {
    // With a fade out, showing or fading in turns into fading out and keeps its alpha; without one
    // the channel empties and alpha drops to 0. A channel already fading out or empty keeps its
    // state.
    struct Case {
        f32 fade_out;
        u32 state;
        u32 want;
    } cases[] = {
        {0.5f, HUD_MSG_SHOWING, HUD_MSG_FADING_OUT}, {0.5f, HUD_MSG_FADING_IN, HUD_MSG_FADING_OUT},
        {0.0f, HUD_MSG_SHOWING, HUD_MSG_EMPTY},      {0.5f, HUD_MSG_FADING_OUT, HUD_MSG_FADING_OUT},
        {0.0f, HUD_MSG_EMPTY, HUD_MSG_EMPTY},
    };
    for (const Case& c : cases) {
        Channels ch({0, 0, c.fade_out, 0}, 1);
        ch.ch(1).state = c.state;
        ch.ch(1).alpha = c.state == HUD_MSG_EMPTY ? 0.0f : 0.6f;
        // Only the counts are set, not the entries, since only the counts are checked after the
        // dismiss.
        ch.ch(1).queue_count = 3;
        ch.ch(1).delayed_count = 2;
        hud_msg_apply_dismiss(&ch.m, 1);
        EXPECT_EQ(ch.ch(1).state, c.want) << c.fade_out << " " << c.state;
        EXPECT_EQ(ch.ch(1).alpha, c.want == HUD_MSG_EMPTY ? 0.0f : 0.6f);
        EXPECT_EQ(ch.ch(1).queue_count, 0u);
        EXPECT_EQ(ch.ch(1).delayed_count, 0u);
        // A tick after the dismiss must not pull a queued message back in.
        ch.age(0.1f, 1);
        EXPECT_EQ(ch.ch(1).state, c.want == HUD_MSG_EMPTY ? (u32)HUD_MSG_EMPTY : (u32)HUD_MSG_FADING_OUT)
            << "nothing queued comes back";
    }
}

TEST(HudMessages, SameIdUpdatesInPlace) {
    // Fading out: back to fading in from its present alpha, with the new text.
    Channels ch({0, 0.5f, 0.5f, 0});
    // Id 7, duration 1 s: the 0.5 s tick completes the fade in, the 1 s tick ends the duration,
    // and the 0.2 s tick is partway through the 0.5 s fade out.
    ch.push(msg("v1", 0, 1.0f, 0, 7));
    ch.age(0.5f);  // full
    ch.age(1.0f);  // duration over: fading out
    ch.age(0.2f);
    ASSERT_EQ(ch.ch().state, (u32)HUD_MSG_FADING_OUT);
    const f32 alpha = ch.ch().alpha;
    EXPECT_GT(alpha, 0.0f);
    EXPECT_LT(alpha, 1.0f);
    ch.push(msg("v2", 0, 1.0f, 0, 7));
    EXPECT_EQ(ch.ch().state, (u32)HUD_MSG_FADING_IN);
    // The alpha carries over unchanged, and the fade in resumes from it, as the rise after the
    // next tick shows.
    EXPECT_EQ(ch.ch().alpha, alpha);
    EXPECT_EQ(current_title(&ch.m, 0), "v2");
    EXPECT_EQ(ch.ch().serial, 1u) << "the same message, not a new show";
    ch.age(0.1f);
    EXPECT_GT(ch.ch().alpha, alpha);

    // Queued: takes the new content in its place.
    ch.push(msg("q", 0, 1.0f, 0, 8));
    ch.push(msg("r", 0, 1.0f, 0, 9));
    ch.push(msg("q2", 0, 1.0f, 0, 8));
    EXPECT_EQ(queue_titles(&ch.m, 0), (std::vector<std::string>{"q2", "r"}));

    // Without a fade in the message comes back fully visible, not stuck at its fading alpha.
    Channels instant({0, 0, 0.5f, 0});
    // No fade in, so v1 is at once fully shown; the two ticks end its 0.5 s duration and move it
    // partway into the fade out.
    instant.push(msg("v1", 0, 0.5f, 0, 3));
    instant.age(0.5f);
    instant.age(0.25f);
    ASSERT_EQ(instant.ch().state, (u32)HUD_MSG_FADING_OUT);
    instant.push(msg("v2", 0, 0.5f, 0, 3));
    EXPECT_EQ(instant.ch().state, (u32)HUD_MSG_SHOWING);
    EXPECT_EQ(instant.ch().alpha, 1.0f);
}

TEST(HudMessages, LongTextsAreCutAtPushOnACharacterBoundary) {
    ecs_test_lanes(1, [](EcsWorld* w, u32) {
        HudMessages* m = init_channel(w, 0, {0, 0, 0, 0});
        HudMessage big = msg("");
        // The fields hold 256, 128 and 32 bytes, as the lengths kept below show.
        memset(big.title, 'a', sizeof big.title);
        memcpy(big.title + 254, "\xC3\xA9", 2);  // "é" ends exactly at the field's end: kept
        // A length past the field is first clamped to the field size, then cut back to the start
        // of any sequence it splits. Traced: title 100000 → 256, whole, kept; subtitle 129 → 128,
        // byte 127 starts a sequence → 127; badge → 32, bytes 30 and 31 split one → 30.
        big.title_len = 100000;
        memset(big.subtitle, 'b', sizeof big.subtitle);
        memcpy(big.subtitle + 127, "\xE2", 1);  // the first byte of a three-byte sequence: cut
        big.subtitle_len = 129;
        memset(big.badge, 'c', sizeof big.badge);
        memcpy(big.badge + 30, "\xF0\x9F", 2);  // two bytes of a four-byte sequence: cut
        big.badge_len = 0xFFFFFFFFu;
        hud_msg_push(w, &big);
        frame(w, 0.1f);
        const HudMessage& cur = m->channels[0].current;
        EXPECT_EQ(cur.title_len, 256u);
        EXPECT_EQ(cur.subtitle_len, 127u);
        EXPECT_EQ(cur.badge_len, 30u);
        // Lengths that fit stay as given, whatever their bytes.
        HudMessage small = msg("ok");
        small.subtitle_len = 128;
        small.badge_len = 32;
        // Priority 1 outranks the current long message, so with no fades small becomes current on
        // the next frame.
        small.priority = 1;
        hud_msg_push(w, &small);
        frame(w, 0.1f);
        EXPECT_EQ(m->channels[0].current.title_len, 2u);
        EXPECT_EQ(m->channels[0].current.subtitle_len, 128u);
        EXPECT_EQ(m->channels[0].current.badge_len, 32u);
    });
}

// Pushes made inside a deferred scope on every lane all arrive; one lane and four give the same set.
TEST(HudMessages, PushesFromEveryLaneArrive) {
    for (u32 lanes : {1u, 4u}) {
        std::multiset<std::string> seen;
        ecs_test_lanes(lanes, [&seen](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                init_channel(w, 1, {0, 0, 0, 0});
                const HudMessage top = msg("top", 100, 0, 1);  // outranks them all: they queue
                hud_msg_push(w, &top);
            }
            // The barrier keeps the other lanes from pushing before lane 0 has created the
            // singleton and pushed top.
            ecs_test_barrier();
            ecs_defer_begin(w);
            // Lanes stride over 0 to 7 by the lane count, so each index is pushed exactly once;
            // with four lanes, lane 1 pushes m1 and m5.
            for (u32 i = lane; i < 8; i += tctx_get()->lane_count) {
                const std::string t = "m" + std::to_string(i);
                const HudMessage m = msg(t.c_str(), (i32)i, 0, 1);
                hud_msg_push(w, &m);
            }
            ecs_defer_end(w);
            // Every lane runs the frame, and only lane 0 checks the result afterwards.
            frame(w, 0.1f);
            if (lane == 0) {
                HudMessages* m = messages_of(w);
                EXPECT_EQ(current_title(m, 1), "top");
                for (const std::string& t : queue_titles(m, 1)) seen.insert(t);
                // Whatever the arrival order, priority sorts the queue.
                for (u32 i = 1; i < m->channels[1].queue_count; ++i)
                    EXPECT_GE(m->channels[1].queue[i - 1].priority, m->channels[1].queue[i].priority);
            }
        });
        // A multiset, so a message that arrived twice would show up as a duplicate instead of
        // being hidden.
        EXPECT_EQ(seen, (std::multiset<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"})) << lanes << " lanes";
    }
}
