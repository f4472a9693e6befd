/*
 * Keeps the player's career save: its reflected text layout, defaults, range checks, migration
 * from older versions, loading from disk and deferred, retried writing. dv_career_load creates the
 * DvCareer resource and opens the file. A file that exists but cannot be read marks the career
 * preserved, so this session never writes over it. Gameplay marks the save dirty, and
 * dv_career_save, called with the frame's dt, writes it when it is dirty and writable, retrying
 * after a failure. A "career.status" console command logs the save, build, AI level and audio
 * state.
 */
#include "dravella/dv_career.h"

#include <math.h>
#include <string.h>

#include "dravella/dravella.h"
#include "dravella/dv_audio.h"
#include "dravella/dv_car_ai.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_ui_parts.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/kx_command_registry.h"
#include "lib/kxtext.h"
#include "lib/thread_context.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "os/os_files.h"

// The DvCareerSave fields that kxtext_read and kxtext_write see through DvCareerSave_type. The
// counted arrays carry both a count and their items.
static const FieldDesc kCareerSaveFields[] = {
    REFLECT_FIELD(DvCareerSave, credits, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, races, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, wins, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(DvCareerSave, levels, u32, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(DvCareerSave, records, f64, FIELD_KIND_F64),
    REFLECT_FIELD(DvCareerSave, engines, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, left, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, right, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, pilot, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, contract_board, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(DvCareerSave, contracts, u32, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, contract_claimed, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, broadcast, FIELD_KIND_B32),
    REFLECT_FIELD(DvCareerSave, banter_mode, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, ai_difficulty, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, cups, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, cup_wins, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, cup_podiums, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, cup_best, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(DvCareerSave, stars, u32, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(DvCareerSave, trial_best, f64, FIELD_KIND_F64),
    REFLECT_COUNTED_ARRAY(DvCareerSave, medals, u32, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, advanced_controls, FIELD_KIND_B32),
    REFLECT_FIELD(DvCareerSave, steer_assist, FIELD_KIND_B32),
    REFLECT_FIELD(DvCareerSave, badges, FIELD_KIND_U32),
};
REFLECT_TYPE(DvCareerSave, kCareerSaveFields);

// Joined to the career folder with a '/' in dv_career_open.
static const char kCareerFile[] = "pilot.kxt";

// Credits, engines, broadcast and AI level get starting values. Each counted array gets its count
// with zeroed items. Everything else is zero.
DvCareerSave* dv_career_save_defaults(DvCareerSave* out) {
    memset(out, 0, sizeof *out);
    out->credits = 300;
    out->levels.count = 3;
    out->records.count = 14;
    // Bitmask of owned engine parts: 5 is bits 0 and 2. left and right stay 0, an owned part, so
    // the defaults pass validation.
    out->engines = 5;  // parts 0 and 2
    out->contracts.count = 3;
    out->broadcast = 1;
    out->ai_difficulty = 1;
    out->stars.count = 7;
    out->trial_best.count = 7;
    out->medals.count = 7;
    return out;
}

u32 dv_career_add_credits(DvCareerSave* save, u32 amount) {
    // Summing in 64 bits avoids u32 wrap-around before the clamp to DV_CAREER_CREDITS_MAX.
    const u64 sum = (u64)save->credits + amount;
    save->credits = sum > DV_CAREER_CREDITS_MAX ? (u32)DV_CAREER_CREDITS_MAX : (u32)sum;
    return save->credits;
}

// Returns the part of save_path before its last '/', with its length. It returns 0 when there is
// no path, no slash or too small a buffer, leaving the buffer empty when capacity is not 0.
// Example: "a/b/pilot.kxt" gives "a/b" and 3.
u32 dv_career_folder(const DvCareer* career, char* buffer, u32 capacity) {
    if (capacity) buffer[0] = 0;
    const char* slash = strrchr(career->save_path, '/');
    if (!career->save_path[0] || !slash) return 0;
    const u32 len = (u32)(slash - career->save_path);
    if (len + 1 > capacity) return 0;
    memcpy(buffer, career->save_path, len);
    buffer[len] = 0;
    return len;
}

// A career opened without a path, one preserving an unreadable file, or a preview career is never
// written.
b32 dv_career_writable(const DvCareer* career) {
    return career->save_path[0] && !career->preserve && !career->preview;
}

// ---------------------------------------------------------------------------------------------
// Validation and migration

// A stored time: finite, not negative, under ten hours (0 = none). Files may hold "nan" or "inf".
static b32 dv_career_time_ok(f64 t) { return isfinite(t) && t >= 0.0 && t < 36000.0; }

// Rejects any save outside the ranges the game indexes by: array counts, contract, star, medal,
// level and pilot limits, badge and engine bits within their counts, and finite stored times. Both
// selected engine parts must also be owned. More wins than races is rejected.
b32 dv_career_validate(const DvCareerSave* s) {
    if (s->credits > DV_CAREER_CREDITS_MAX || s->races < s->wins) return 0;
    if (s->banter_mode > 2 || s->ai_difficulty >= 3) return 0;
    if (s->levels.count != 3 || s->records.count != DV_CAREER_RECORD_SLOTS || s->contracts.count != 3) return 0;
    if (s->stars.count != DV_CAREER_WORLDS || s->trial_best.count != DV_CAREER_WORLDS ||
        s->medals.count != DV_CAREER_WORLDS)
        return 0;
    if (s->contract_claimed > 7 || s->contract_board >= 1000000) return 0;
    for (u32 i = 0; i < DV_CAREER_WORLDS; ++i) {
        if (s->stars.items[i] >= 64 || s->medals.items[i] > 3 || !dv_career_time_ok(s->trial_best.items[i])) return 0;
    }
    if (s->badges >= (1u << DV_CAREER_BADGES)) return 0;
    if (s->contracts.items[0] > 2 || s->contracts.items[1] > 6 || s->contracts.items[2] > 1) return 0;
    if (s->engines >= (1u << DV_CAREER_ENGINE_PARTS)) return 0;
    if (s->left >= DV_CAREER_ENGINE_PARTS || s->right >= DV_CAREER_ENGINE_PARTS) return 0;
    if (!(s->engines & (1u << s->left)) || !(s->engines & (1u << s->right))) return 0;
    if (s->pilot >= 4) return 0;
    for (u32 i = 0; i < 3; ++i) {
        if (s->levels.items[i] > 3) return 0;
    }
    for (u32 i = 0; i < DV_CAREER_RECORD_SLOTS; ++i) {
        if (!dv_career_time_ok(s->records.items[i])) return 0;
    }
    return 1;
}

// Brings a save read at version v (1..9) to the current version.
static void dv_career_migrate(DvCareerSave* s, u32 v) {
    // The steps are cumulative, so a version 1 file runs every block. v1 and v2 get fixed array
    // counts, and v1 also gets the starting engines. The AI level resets up to v4, the stars up to
    // v6, the trial times, medals and control setting up to v7, and the badges up to v8.
    if (v <= 2) {
        s->levels.count = 3;
        s->records.count = DV_CAREER_RECORD_SLOTS;
        s->contracts.count = 3;
        s->ai_difficulty = 1;
        if (v == 1) s->engines = 5;
    }
    if (v == 3 || v == 4) s->ai_difficulty = 1;
    if (v <= 6) {
        memset(&s->stars, 0, sizeof s->stars);
        s->stars.count = DV_CAREER_WORLDS;
    }
    if (v <= 7) {
        memset(&s->trial_best, 0, sizeof s->trial_best);
        memset(&s->medals, 0, sizeof s->medals);
        s->trial_best.count = DV_CAREER_WORLDS;
        s->medals.count = DV_CAREER_WORLDS;
        s->advanced_controls = 0;
    }
    if (v <= 8) {
        // Older badge sets were judged by other rules: recompute them from the save, unpaid.
        s->badges = 0;
        // The badges are cleared first, so the evaluation sees the save with none.
        s->badges = dv_badge_evaluate(s, nullptr);
    }
}

// Reads into a zeroed copy, so *out is only written when the text parses, has a supported version,
// migrates and validates. The version read is reported even on failure. Migration runs before
// validation so older layouts with other counts can pass.
b32 dv_career_parse(String text, DvCareerSave* out, u32* out_version) {
    DvCareerSave read;
    memset(&read, 0, sizeof read);
    u32 version = 0;
    const b32 ok = kxtext_read(text, &DvCareerSave_type, &read, &version, nullptr);
    if (out_version) *out_version = version;
    if (!ok || version < 1 || version > DV_CAREER_VERSION) return 0;
    dv_career_migrate(&read, version);
    if (!dv_career_validate(&read)) return 0;
    *out = read;
    return 1;
}

b32 dv_career_write_text(StringBuilder* sb, const DvCareerSave* save) {
    return kxtext_write(sb, &DvCareerSave_type, save, DV_CAREER_VERSION);
}

// ---------------------------------------------------------------------------------------------
// Load and save

static void dv_career_keep_file(DvCareer* c) {
    // preserve makes dv_career_writable false, which stops every later write in this session.
    c->save_unavailable = 1;
    c->preserve = 1;
    LOG_WARN("dravella", "Career save could not be read; preserving existing file");
}

// Always starts from the defaults. A given folder is created, otherwise the app data "career"
// folder is used. No usable folder leaves no path, so the career is never written. A missing file
// is a fresh career that will be written. An oversize or unreadable file is kept untouched.
void dv_career_open(DvCareer* c, const char* folder, Allocator* allocator) {
    memset(c, 0, sizeof *c);
    dv_career_save_defaults(&c->save);

    char dir[DV_CAREER_PATH_MAX];
    u32 len = 0;
    if (folder) {
        len = (u32)strlen(folder);
        if (len >= sizeof dir || !os_make_dirs(folder)) len = 0;
        else memcpy(dir, folder, len + 1);
    } else {
        len = os_app_data_dir("career", dir, sizeof dir);
    }
    // sizeof kCareerFile counts the name's terminator, so this checks room for folder, '/', name
    // and NUL.
    if (len == 0 || len + 1 + sizeof kCareerFile > sizeof c->save_path) {
        c->save_unavailable = 1;
        return;
    }
    memcpy(c->save_path, dir, len);
    c->save_path[len] = '/';
    memcpy(c->save_path + len + 1, kCareerFile, sizeof kCareerFile);

    if (!os_file_exists(c->save_path)) return;
    if (os_file_size(c->save_path) > DV_CAREER_FILE_MAX) {
        dv_career_keep_file(c);
        return;
    }
    OsFileData file = os_read_file(c->save_path, allocator);
    DvCareerSave read;
    const b32 ok = file.ok && dv_career_parse(String{(const char*)file.data, file.size}, &read, nullptr);
    // The file buffer is freed whether or not it parsed.
    if (file.data) allocator_free(allocator, file.data);
    if (!ok) {
        dv_career_keep_file(c);
        return;
    }
    c->save = read;
}

// Builds the text and replaces the file whole (os_write_file); the file is untouched on failure.
static b32 dv_career_write_file(DvCareer* c) {
    // The text is built in thread scratch memory, released by temp_end after the write.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    StringBuilder sb;
    sb_create(&sb, 1024, &a);
    b32 ok = dv_career_write_text(&sb, &c->save);
    ok = ok && os_write_file(c->save_path, sb.buf, sb.len);
    temp_end(&scope);
    return ok;
}

// Writes only a dirty, writable career. After a failure, retry_left must count down through the dt
// passed in before the next attempt. A success clears the failure state and the dirty flag.
b32 dv_career_save_step(DvCareer* c, f32 dt) {
    if (!c->dirty || !dv_career_writable(c)) return 0;
    if (c->retry_left > 0.0f) {
        c->retry_left -= dt;
        if (c->retry_left > 0.0f) return 0;
    }
    if (dv_career_write_file(c)) {
        c->dirty = 0;
        c->save_unavailable = 0;
        c->save_failing = 0;
        c->retry_left = 0.0f;
        return 1;
    }
    // Progress stays dirty in memory: losing it because one write failed would be worse than a
    // retry every few seconds. One warning per streak of failures.
    c->save_unavailable = 1;
    c->retry_left = DV_CAREER_RETRY_S;
    if (!c->save_failing) LOG_WARN("dravella", "Career save failed; progress remains available this session");
    c->save_failing = 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Status command

static const char* const kPilotNames[4] = {"VEDU", "NYX", "BRAKK", "UNIT 7"};

void dv_career_status(const DvCareer* c, const DvFlow* flow, const DvCircuits* circuits, DvAudio* audio) {
    const DvCareerSave* s = &c->save;
    // Shown as saved only when nothing is pending and the last write did not fail.
    const u32 saved = !c->dirty && !c->save_unavailable;
    LOG_INFO("dravella", "career: credits % races % wins % upgrades %/%/% reward % rank % saved % preview %",
             fa_u32(s->credits), fa_u32(s->races), fa_u32(s->wins), fa_u32(s->levels.items[0]),
             fa_u32(s->levels.items[1]), fa_u32(s->levels.items[2]), fa_u32(c->reward), fa_u32(c->position),
             fa_u32(saved), fa_u32(c->preview));
    DvAiDifficulty chosen, current;
    dv_ai_difficulty_info(&chosen, s->ai_difficulty);
    // With no DvFlow the current race is shown at level 1.
    dv_ai_difficulty_info(&current, flow ? flow->ai_level : 1);
    LOG_INFO("dravella", "AI difficulty: selected % / current race %", fa_cstr(chosen.label), fa_cstr(current.label));
    DvEnginePart left, right;
    dv_engine_part_info(&left, s->left);
    dv_engine_part_info(&right, s->right);
    DvEngineStats st;
    dv_engine_build_stats(&st, s, circuits ? circuits->current : 0, 0);
    // pilot & 3 keeps the index inside the four names even for an unchecked value.
    LOG_INFO("dravella", "build: left % right % pilot % thrust % steering % heat % cooling % speed % grip %",
             fa_cstr(left.name), fa_cstr(right.name), fa_cstr(kPilotNames[s->pilot & 3]), fa_float_prec(st.thrust, 2),
             fa_float_prec(st.steering, 2), fa_float_prec(st.heat, 2), fa_float_prec(st.cooling, 2),
             fa_float_prec(st.top_speed, 2), fa_float_prec(st.grip, 2));
    u32 ui_loaded = 0;
    // A UI sound counts as loaded when its source reports a non-zero sample rate.
    if (audio)
        for (u32 k = 0; k < DV_AUDIO_UI_SOUNDS; ++k) ui_loaded += audio_source_sample_rate(&audio->mixer, audio->ui_sources[k]) ? 1u : 0u;
    LOG_INFO("dravella", "contracts: expedition % progress %/%/% claimed % / UI audio ready %/%/% plays %",
             fa_u32(s->contract_board + 1), fa_u32(s->contracts.items[0]), fa_u32(s->contracts.items[1]),
             fa_u32(s->contracts.items[2]), fa_u32(s->contract_claimed), fa_u32(audio && audio->ui_loaded ? 1u : 0u),
             fa_u32(ui_loaded), fa_u32(audio ? (u32)DV_AUDIO_UI_SOUNDS : 0u), fa_u32(audio ? audio->ui_plays : 0u));
}

// Resource ids of 0 mean the resource is absent, and the helper then returns null.
template <typename T>
static T* dv_career_res(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_find(w, name);
    return id ? (T*)ecs_resource_get(w, id) : nullptr;
}

// user is the world passed when the command was registered in dv_career_load.
static void dv_career_status_command(KxCommandContext* ctx, void* user) {
    EcsWorld* w = (EcsWorld*)user;
    const DvCareer* c = dv_career_res<DvCareer>(w, "DvCareer");
    if (!c) {
        kx_command_fail(ctx, "career: no career in this world");
        return;
    }
    dv_career_status(c, dv_career_res<DvFlow>(w, "DvFlow"), dv_career_res<DvCircuits>(w, "DvCircuits"), dv_audio_get(w));
    kx_command_set_message(ctx, "career status logged");
}

void dv_career_load(EcsWorld* w, Allocator* allocator) {
    // Gets or creates the resource, then dv_career_open clears it whole, so calling this again
    // drops any unsaved progress in memory.
    const i32 id = ecs_resource_ensure(w, sizeof(DvCareer), alignof(DvCareer), "DvCareer");
    DvCareer* career = (DvCareer*)ecs_resource_get_or_alloc(w, id);
    dv_career_open(career, nullptr, allocator);

    KxCommandDesc desc = {};
    desc.name = "career.status";
    desc.fn = dv_career_status_command;
    desc.user = w;
    desc.help = "show credits, upgrades and the last race reward";
    kx_command_register_desc(&desc);
}

void dv_career_save(EcsWorld* w) {
    // Worlds without a career do nothing.
    DvCareer* career = dv_career_res<DvCareer>(w, "DvCareer");
    if (!career) return;
    const DvClock* clock = dv_career_res<DvClock>(w, "DvClock");
    // With no DvClock dt is 0, so a retry countdown started by a failed write does not advance.
    dv_career_save_step(career, clock ? clock->dt : 0.0f);
}
