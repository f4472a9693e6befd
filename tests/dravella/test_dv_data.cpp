// The game's data: the scene "dravella/canyon.kxt" that the build writes beside the program with
// the tool dv_data. The game started in run mode 1 from that folder finds it and loads its track
// entity and developer switches with their values, and selection turns them into a world that
// validates; the tool writes the same files on every run.
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella_test_support.h"
#include "engine/ecs/ecs_entity_name.h"

namespace {

std::string data_read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "<missing>";
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The entities of the game's world named `name`.
std::vector<EcsEntity> data_named(EcsWorld* w, const char* name) {
    std::vector<EcsEntity> out;
    EcsComponentId id = ecs_component_find_by_hash(w, fnv1a32_cstr("EntityName"));
    for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; id && e <= w->highest_index; ++e) {
        const EntityName* n = ecs_entity_is_alive(w, e) ? (const EntityName*)ecs_get(w, e, id) : nullptr;
        if (n && strcmp(n->name.value, name) == 0) out.push_back(e);
    }
    return out;
}

template <typename T>
T* data_component(EcsWorld* w, EcsEntity e, const char* type) {
    EcsComponentId id = ecs_component_find_by_hash(w, fnv1a32_cstr(type));
    return id ? (T*)ecs_get(w, e, id) : nullptr;
}

}  // namespace

TEST(DravellaData, TheGameLoadsTheSceneTheBuildWrote) {
    const std::string folder = dv_exe_folder();
    DvChild r = dv_run_child(2, [&] {
        DV_CHECK(chdir(folder.c_str()) == 0);
        DV_CHECK(dv_engine_start(1, {"--verbose-playback"}));
        dv_remove_camera();
        EcsWorld* w = dv_world();
        std::vector<EcsEntity> track;
        for (u32 i = 0; i < 120 && track.empty(); ++i) {
            dv_frames(1, 1.0f / 60.0f);
            track = data_named(w, "Track");
        }
        DV_CHECK(track.size() == 1);
        const EcsEntity e = track[0];

        // The track prefab entity: world 0's circuit as selection lays it out, and the base terrain.
        const DvTrackConfig* tc = data_component<DvTrackConfig>(w, e, "DvTrackConfig");
        const DvTerrainConfig* tr = data_component<DvTerrainConfig>(w, e, "DvTerrainConfig");
        DV_CHECK(tc && tr);
        DV_CHECK(strcmp(tc->name.value, "KESH DUNES") == 0);
        DV_CHECK(tc->road_width == 34.0f && tc->sample_spacing == 2.0f && tc->max_bank == 0.06f && tc->shortcuts == 1);
        DV_CHECK(tc->points.count == 16 && tc->checkpoints.count == 6 && tc->jumps.count == 0 && tc->sections.count == 6);
        const v3* p = (const v3*)tc->points.data;
        DV_CHECK(p[0].x == -944.0f && p[0].y == 12.0f && p[0].z == -768.0f);
        DV_CHECK(((const f32*)tc->checkpoints.data)[5] == 0.95f);
        DV_CHECK(tr->seed == 5 && tr->size == 1000.0f && tr->cell == 1.6f && tr->band == 100.0f);
        DV_CHECK(tr->backdrop_extent > 1.6f * tr->size);
        DV_CHECK(tr->plateaus.count == 1 && tr->buttes.count == 1);
        const DvTerrainPlateau* plateau = (const DvTerrainPlateau*)tr->plateaus.data;
        const v2* outline = (const v2*)plateau->polygon.data;
        DV_CHECK(plateau->polygon.count == 3 && outline[0].x == 10.0f && outline[0].y == 20.0f);
        const DvTerrainButte* butte = (const DvTerrainButte*)tr->buttes.data;
        DV_CHECK(butte->x == 100.0f && butte->z == -50.0f);
        DV_CHECK(dv_track_config_validate(tc, tr));

        // The one developer-switches entity, every switch off: automatic quality, native resolution.
        std::vector<EcsEntity> dev = data_named(w, "Dev Switches");
        DV_CHECK(dev.size() == 1);
        const DvDevSwitches* sw = data_component<DvDevSwitches>(w, dev[0], "DvDevSwitches");
        DvDevSwitches off = {};
        off.quality = -1;
        off.resolution = 1;
        DV_CHECK(sw && memcmp(sw, &off, sizeof off) == 0);
        DV_CHECK(ecs_component_count(w, ECS_COMPONENT_REGISTER(w, DvDevSwitches)) == 1);

        // Named as the track entity, selection applies world 0 and the result still validates.
        dv_get<DvWorldLoad>("DvWorldLoad")->track_entity = e;
        dv_frames(1, 1.0f / 60.0f);
        tc = data_component<DvTrackConfig>(w, e, "DvTrackConfig");
        tr = data_component<DvTerrainConfig>(w, e, "DvTerrainConfig");
        DV_CHECK(tr->size == 3200.0f && tr->cell == 4.0f && tr->band == 180.0f && tr->dunes_amplitude == 14.0f);
        DV_CHECK(dv_track_config_validate(tc, tr));
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(r.has("scene loaded: 2 entities")) << r.output;
    EXPECT_TRUE(r.has("track selected: KESH DUNES / elevation 112 m")) << r.output;
    EXPECT_FALSE(r.has("dravella/canyon")) << "no read error names the scene: " << r.output;
    EXPECT_FALSE(r.has("dropping component")) << r.output;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line.find("ERROR") != std::string::npos &&
                     (line.find("scene") != std::string::npos || line.find("cook") != std::string::npos))
            << line;
}

// The tool writes the same text and the same cooked blobs on every run: the entities keep fixed
// stable ids and the materials and their shader carry no run's state, so a rebuild leaves the data
// as it was.
TEST(DravellaData, TheToolWritesTheSameSceneEveryRun) {
    const std::string tool = dv_exe_folder() + "/dv_data";
    const char* files[] = {"assets/dravella/canyon.kxt",
                           "assets/dravella/canyon/chunk_0.kxt",
                           "cooked/dravella/canyon.kxa",
                           "cooked/dravella/canyon/chunk_0.kxa.zst",
                           "assets/dravella/shaders/dv_terrain.glsl",
                           "cooked/shaders/dv_terrain_material.kxa",
                           "cooked/shaders/dv_terrain_d3d12.kxa",
                           "assets/dravella/materials/dv_terrain_mat.kxt",
                           "cooked/dravella/materials/dv_terrain_mat.kxa",
                           "cooked/dravella/materials/dv_terrain_volcanic_mat.kxa"};
    std::vector<std::string> runs[2];
    for (std::vector<std::string>& run : runs) {
        char pattern[] = "/tmp/kx_dv_data_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(pattern) == 0) execl(tool.c_str(), tool.c_str(), (char*)nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tool;
        for (const char* f : files) run.push_back(data_read_file(std::string(pattern) + "/" + f));
        std::error_code ec;
        std::filesystem::remove_all(pattern, ec);
    }
    for (size_t i = 0; i < runs[0].size(); ++i) {
        EXPECT_NE(runs[0][i], "<missing>") << files[i];
        EXPECT_EQ(runs[0][i], runs[1][i]) << files[i];
    }
    const std::string& chunk = runs[0][1];
    for (const char* line : {"entity 1\n", "component DvTrackConfig\n  name \"KESH DUNES\"\n", "component DvTerrainConfig\n  seed 5\n  size 1000.000000\n  cell 1.600000\n",
                             "  band 100.000000\n", "entity 2\n", "component EntityName\n  name \"Dev Switches\"\n", "component DvDevSwitches\n"})
        EXPECT_NE(chunk.find(line), std::string::npos) << line << chunk;
}
