// Small sfnt images for the reader tests: big-endian byte writers, a table directory, a collection
// of faces, and the kerning pieces of GPOS (PairPos formats 1 and 2 under a 'kern' feature).
#pragma once
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/base.h"

struct Be {
    std::vector<u8> b;
    Be& w16(u32 v) { b.push_back((u8)(v >> 8)); b.push_back((u8)v); return *this; }
    Be& s16(i32 v) { return w16((u32)(u16)(i16)v); }
    Be& w32(u32 v) { w16(v >> 16); return w16(v & 0xFFFF); }
    Be& tag(const char* t) { for (int i = 0; i < 4; ++i) b.push_back((u8)t[i]); return *this; }
    Be& bytes(const std::vector<u8>& v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
    Be& zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
    size_t size() const { return b.size(); }
    void set16(size_t at, u32 v) { b[at] = (u8)(v >> 8); b[at + 1] = (u8)v; }
};

typedef std::vector<std::pair<std::string, std::vector<u8>>> OtfTables;

// One face whose directory says it starts at `base` in the final file (table offsets are absolute).
inline std::vector<u8> otf_face(const OtfTables& tables, u32 base = 0, u32 version = 0x00010000) {
    Be f;
    f.w32(version).w16((u32)tables.size()).w16(0).w16(0).w16(0);
    size_t at = 12 + 16 * tables.size();
    std::vector<size_t> offsets;
    for (const auto& t : tables) {
        offsets.push_back(at);
        at += (t.second.size() + 3) & ~size_t(3);
    }
    for (size_t i = 0; i < tables.size(); ++i)
        f.tag(tables[i].first.c_str()).w32(0).w32(base + (u32)offsets[i]).w32((u32)tables[i].second.size());
    for (const auto& t : tables) f.bytes(t.second).zeros(((t.second.size() + 3) & ~size_t(3)) - t.second.size());
    return f.b;
}

inline std::vector<u8> otf_collection(const std::vector<OtfTables>& faces) {
    Be c;
    c.tag("ttcf").w32(0x00010000).w32((u32)faces.size());
    u32 at = 12 + 4 * (u32)faces.size();
    std::vector<std::vector<u8>> built;
    for (const auto& f : faces) {
        built.push_back(otf_face(f, at));
        c.w32(at);
        at += (u32)built.back().size();
    }
    for (const auto& f : built) c.bytes(f);
    return c.b;
}

inline std::vector<u8> otf_maxp(u32 glyphs) { return Be().w32(0x00005000).w16(glyphs).b; }

inline std::vector<u8> otf_hhea(i32 ascent, i32 descent, i32 gap, u32 metrics = 0) {
    Be h;
    h.w32(0x00010000).s16(ascent).s16(descent).s16(gap).zeros(24).w16(metrics);
    return h.b;
}

struct Os2Metrics {
    u32 selection;
    i32 typo_ascent, typo_descent, typo_gap;
    u32 win_ascent, win_descent;
};
inline std::vector<u8> otf_os2(const Os2Metrics& m, size_t length = 78) {
    Be o;
    o.zeros(62).w16(m.selection).zeros(4).s16(m.typo_ascent).s16(m.typo_descent).s16(m.typo_gap).w16(m.win_ascent).w16(m.win_descent);
    o.b.resize(length);
    return o.b;
}

// cmap with the given (platform, encoding, subtable) records.
inline std::vector<u8> otf_cmap(const std::vector<std::pair<std::pair<u32, u32>, std::vector<u8>>>& subs) {
    Be c;
    c.w16(0).w16((u32)subs.size());
    u32 at = 4 + 8 * (u32)subs.size();
    for (const auto& s : subs) {
        c.w16(s.first.first).w16(s.first.second).w32(at);
        at += (u32)s.second.size();
    }
    for (const auto& s : subs) c.bytes(s.second);
    return c.b;
}

// Format 12 with (start, end, start glyph) groups.
inline std::vector<u8> otf_cmap12(const std::vector<std::vector<u32>>& groups) {
    Be s;
    s.w16(12).w16(0).w32(16 + 12 * (u32)groups.size()).w32(0).w32((u32)groups.size());
    for (const auto& g : groups) s.w32(g[0]).w32(g[1]).w32(g[2]);
    return s.b;
}

// Format 4 with (start, end) segments mapped by delta 0 (plus the closing 0xFFFF segment).
inline std::vector<u8> otf_cmap4(std::vector<std::pair<u32, u32>> segments) {
    segments.push_back({0xFFFF, 0xFFFF});
    u32 n = (u32)segments.size();
    Be s;
    s.w16(4).w16(16 + 8 * n).w16(0).w16(2 * n).w16(0).w16(0).w16(0);
    for (auto& g : segments) s.w16(g.second);
    s.w16(0);
    for (auto& g : segments) s.w16(g.first);
    for (u32 i = 0; i < n; ++i) s.w16(0);
    for (u32 i = 0; i < n; ++i) s.w16(0);
    return s.b;
}

inline std::vector<u8> otf_coverage(const std::vector<u32>& glyphs) {
    Be c;
    c.w16(1).w16((u32)glyphs.size());
    for (u32 g : glyphs) c.w16(g);
    return c.b;
}

// ClassDef format 2 from (glyph, class) entries, one range each.
inline std::vector<u8> otf_classdef(const std::vector<std::pair<u32, u32>>& classes) {
    Be c;
    c.w16(2).w16((u32)classes.size());
    for (auto& g : classes) c.w16(g.first).w16(g.first).w16(g.second);
    return c.b;
}

// PairPos format 1 from (first, second, x advance) pairs (first glyphs ascending, one set each).
inline std::vector<u8> otf_pairpos1(const std::vector<std::vector<i32>>& pairs) {
    std::vector<u32> firsts;
    for (auto& p : pairs)
        if (firsts.empty() || firsts.back() != (u32)p[0]) firsts.push_back((u32)p[0]);
    Be s;
    s.w16(1).w16(0).w16(0x0004).w16(0).w16((u32)firsts.size());
    size_t offsets = s.size();
    s.zeros(2 * firsts.size());
    for (size_t i = 0; i < firsts.size(); ++i) {
        s.set16(offsets + 2 * i, (u32)s.size());
        std::vector<const std::vector<i32>*> set;
        for (auto& p : pairs)
            if ((u32)p[0] == firsts[i]) set.push_back(&p);
        s.w16((u32)set.size());
        for (auto* p : set) s.w16((u32)(*p)[1]).s16((*p)[2]);
    }
    s.set16(2, (u32)s.size());
    s.bytes(otf_coverage(firsts));
    return s.b;
}

// PairPos format 2: coverage, class definitions and the class1 x class2 matrix of x advances.
inline std::vector<u8> otf_pairpos2(const std::vector<u32>& coverage, const std::vector<std::pair<u32, u32>>& class1,
                                    const std::vector<std::pair<u32, u32>>& class2, u32 class1_count,
                                    u32 class2_count, const std::vector<i32>& matrix) {
    Be s;
    s.w16(2).w16(0).w16(0x0004).w16(0).w16(0).w16(0).w16(class1_count).w16(class2_count);
    for (i32 v : matrix) s.s16(v);
    s.set16(2, (u32)s.size());
    s.bytes(otf_coverage(coverage));
    s.set16(8, (u32)s.size());
    s.bytes(otf_classdef(class1));
    s.set16(10, (u32)s.size());
    s.bytes(otf_classdef(class2));
    return s.b;
}

// GPOS with every lookup (each a list of PairPos subtables) under one 'kern' feature, unless
// `kern_lookups` names only some of them.
inline std::vector<u8> otf_gpos(const std::vector<std::vector<std::vector<u8>>>& lookups,
                                std::vector<u32> kern_lookups = {}) {
    if (kern_lookups.empty())
        for (u32 i = 0; i < lookups.size(); ++i) kern_lookups.push_back(i);
    Be g;
    g.w32(0x00010000).w16(10).w16(12).w16(0);  // script list at 10 (empty), features, lookups
    g.w16(0);                                   // ScriptList: no scripts
    size_t features = g.size();
    g.set16(6, (u32)features);
    g.w16(1).tag("kern").w16(8);  // one FeatureRecord; the Feature table follows at +8
    g.w16(0).w16((u32)kern_lookups.size());
    for (u32 l : kern_lookups) g.w16(l);
    size_t list = g.size();
    g.set16(8, (u32)list);
    g.w16((u32)lookups.size());
    size_t lookup_offsets = g.size();
    g.zeros(2 * lookups.size());
    for (size_t l = 0; l < lookups.size(); ++l) {
        size_t lookup = g.size();
        g.set16(lookup_offsets + 2 * l, (u32)(lookup - list));
        g.w16(2).w16(0).w16((u32)lookups[l].size());
        size_t sub_offsets = g.size();
        g.zeros(2 * lookups[l].size());
        for (size_t s = 0; s < lookups[l].size(); ++s) {
            g.set16(sub_offsets + 2 * s, (u32)(g.size() - lookup));
            g.bytes(lookups[l][s]);
        }
    }
    return g.b;
}
