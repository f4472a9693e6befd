// The game UI tests' private fontconfig setup: copies of DejaVu Sans (regular and bold) and DejaVu
// Sans Mono in a temporary folder, with "sans-serif" naming DejaVu Sans and "monospace" DejaVu Sans
// Mono, and nothing else. None of the game's family names ("Segoe UI Black", "Consolas", ...) is
// there, so every family falls back the same way on every machine. Installed once per process (the
// configuration is process-wide); the folder is removed at exit. `ok` is false when DejaVu is not
// installed (the machine's configuration then stays).
#pragma once
#include <fontconfig/fontconfig.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

struct DvUiFonts {
    std::string root;
    bool ok = false;
};

inline DvUiFonts* dv_ui_fonts_setup(void) {
    static DvUiFonts fonts;
    static bool done = false;
    if (done) return &fonts;
    done = true;
    namespace fs = std::filesystem;
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
    const char* faces[] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf"};
    for (const char* face : faces)
        if (!fs::exists(dejavu / face)) return &fonts;
    char pattern[] = "/tmp/kx_dv_ui_fonts_XXXXXX";
    if (!mkdtemp(pattern)) return &fonts;
    fonts.root = pattern;
    const fs::path dir = fs::path(fonts.root) / "fonts";
    fs::create_directories(dir);
    for (const char* face : faces) fs::copy_file(dejavu / face, dir / face);
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
    xml += "<dir>" + dir.string() + "</dir>\n<cachedir>" + (fs::path(fonts.root) / "cache").string() + "</cachedir>\n";
    xml += "<alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>\n";
    xml += "<alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>\n";
    xml += "</fontconfig>\n";
    FcConfig* config = FcConfigCreate();
    if (!FcConfigParseAndLoadFromMemory(config, (const FcChar8*)xml.c_str(), FcTrue) || !FcConfigBuildFonts(config) ||
        !FcConfigSetCurrent(config)) {
        FcConfigDestroy(config);
        return &fonts;
    }
    FcConfigDestroy(config);  // the current configuration keeps its own reference
    fonts.ok = true;
    static struct Cleanup {
        ~Cleanup() {
            if (!fonts.root.empty()) std::filesystem::remove_all(fonts.root);
        }
    } cleanup;
    return &fonts;
}
