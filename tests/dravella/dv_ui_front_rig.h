// The front end on the UI rig: the root's frames in the pre-race state with the singletons the
// title screen and its pages read (circuits, combat, Steam, track), clicks through InputSystem, and
// the look-ups the title tests share (texts inside an element, button label colours).
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_steam.h"
#include "dravella/dv_track.h"
#include "dravella/dv_ui_menu.h"
#include "dravella/dv_ui_title.h"
#include "dv_ui_rig.h"
#include "engine/host/kx_window.h"

struct DvUiFrontRig : DvUiRigTest {
    DvCircuits* circuits = nullptr;
    DvCombat* combat = nullptr;
    DvSteam* steam = nullptr;
    DvTrack* track = nullptr;

    void SetUp() override {
        DvUiRigTest::SetUp();
        circuits = rig.add<DvCircuits>("DvCircuits");
        combat = rig.add<DvCombat>("DvCombat");
        steam = rig.add<DvSteam>("DvSteam");
        track = rig.add<DvTrack>("DvTrack");
        dv_career_save_defaults(&rig.career->save);
        rig.hud->pre_race = 1;
        rig.flow->state = DV_FLOW_PRE_RACE;
    }

    // Press and release over an element, one frame each, from a frame that placed it.
    void click(const char* id, i32 index = -1) {
        rig.frame();
        rig.point_at(id, index);
        rig.frame();
        rig.press();
        rig.frame();
        rig.release();
        rig.frame();
    }
    void key(u32 code) { rig.input->keys[code] = InputButton{1, 1, 0}; }

    bool inside(const char* element, const std::string& text) const {
        const std::vector<std::string> t = rig.probe.texts_in(element);
        return std::find(t.begin(), t.end(), text) != t.end();
    }
    // The label colour of a text, or all -1 when it is not shown.
    Lyt_Color colour(const std::string& text) const {
        const Lyt_RenderCommand* c = rig.probe.text(text);
        return c ? c->renderData.text.textColor : Lyt_Color{-1, -1, -1, -1};
    }
};

// Key codes: A..Z are 0..25, 0..9 are 26..35.
inline u32 dv_key_letter(char c) { return (u32)(c - 'A'); }
inline u32 dv_key_digit(u32 d) { return 26 + d; }
