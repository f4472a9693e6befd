// A private fontconfig setup for tests that open system faces: copies of DejaVu Sans (regular and
// bold), DejaVu Serif, DejaVu Sans Mono and the WenQuanYi Micro Hei collection in a temporary folder,
// with "sans-serif" naming DejaVu Sans and "monospace" DejaVu Sans Mono, so that results do not
// depend on the machine's fonts. Installed once per process (the configuration is process-wide);
// the folder is removed at exit.
#pragma once
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

struct FontconfigFixture {
    std::string root;
    bool ok = false;
};

inline FontconfigFixture* font_fontconfig_setup(void) {
    static FontconfigFixture fixture;
    static bool done = false;
    if (done) return &fixture;
    done = true;
    namespace fs = std::filesystem;
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
    const fs::path wqy = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
    if (!fs::exists(dejavu / "DejaVuSans.ttf") || !fs::exists(wqy)) return &fixture;
    char pattern[] = "/tmp/kx_fontconfig_XXXXXX";
    if (!mkdtemp(pattern)) return &fixture;
    fixture.root = pattern;
    fs::path dir = fs::path(fixture.root) / "fonts";
    fs::create_directories(dir);
    for (const char* name : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSerif.ttf", "DejaVuSansMono.ttf"})
        fs::copy_file(dejavu / name, dir / name);
    fs::copy_file(wqy, dir / "wqy-microhei.ttc");
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
    xml += "<dir>" + dir.string() + "</dir>\n<cachedir>" + (fs::path(fixture.root) / "cache").string() + "</cachedir>\n";
    xml += "<alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>\n";
    xml += "<alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>\n";
    xml += "</fontconfig>\n";
    FcConfig* config = FcConfigCreate();
    if (!FcConfigParseAndLoadFromMemory(config, (const FcChar8*)xml.c_str(), FcTrue) || !FcConfigBuildFonts(config) ||
        !FcConfigSetCurrent(config)) {
        FcConfigDestroy(config);
        return &fixture;
    }
    FcConfigDestroy(config);  // the current configuration keeps its own reference
    fixture.ok = true;
    static struct Cleanup {
        ~Cleanup() {
            if (!fixture.root.empty()) std::filesystem::remove_all(fixture.root);
        }
    } cleanup;
    return &fixture;
}
