// Font: the glyph distance-field generator. A glyph outline becomes a shape of closed contours of
// line, quadratic and cubic edges (font units, y up); the edges are coloured with channel masks and
// the shape is turned into a multi-channel signed distance field with the true signed distance in
// a fourth channel (MTSDF), which is corrected against interpolation artifacts and quantised into
// one glyph cell of at most 64 x 64 RGBA8 pixels.
//
// The pipeline of one glyph (msdf_render_glyph does all of it):
//   msdf_shape_from_outline      outline commands -> contours (closing lines added)
//   msdf_shape_normalize         one-edge contours split in three, cusps pushed apart
//   msdf_edge_coloring_simple    channel masks; the colour changes at corners
//   msdf_generate_mtsdf          per-pixel distances, sign repair by scanlines, error correction
//
// Rules for callers:
// - Every array (contours, edges, working memory, the float field, the byte block) comes from the
//   Allocator the caller hands in, with alignment 16 and zero fill; nothing is freed here. Open a
//   temporary scope around a call and close it once the results are copied out.
// - Nothing here holds global state: different glyphs may be rendered at once on different
//   threads, each with its own cell record and allocator. A shape must not be shared between
//   threads while it is being changed, nor changed while a field is generated from it.
// - Arithmetic is f64 except where the field itself is read (single precision); build with
//   -ffp-contract=off so that results do not depend on the target's fused multiply-add.
// - Row 0 of every bitmap and cell is the bottom row (smallest y).
#pragma once
#include "lib/memory.h"

struct MsdfVec2 {
    f64 x, y;
};

// Outline command kinds, as glyph sources deliver them.
enum { MSDF_OUTLINE_MOVE = 0, MSDF_OUTLINE_LINE = 1, MSDF_OUTLINE_QUADRATIC = 2, MSDF_OUTLINE_CUBIC = 3 };

// One outline command; other kinds are skipped by the shape builder.
struct MsdfOutlinePoint {
    u32 kind;
    MsdfVec2 control1;  // control of a quadratic; first control of a cubic
    MsdfVec2 control2;  // second control of a cubic
    MsdfVec2 point;     // end point (the contour's start point for a move)
};
static_assert(sizeof(MsdfOutlinePoint) == 56, "MsdfOutlinePoint is 56 bytes");

enum { MSDF_EDGE_LINE = 1, MSDF_EDGE_QUADRATIC = 2, MSDF_EDGE_CUBIC = 3 };

// Channel masks of an edge: red 1, green 2, blue 4, or-ed.
enum {
    MSDF_BLACK = 0,
    MSDF_RED = 1,
    MSDF_GREEN = 2,
    MSDF_YELLOW = 3,
    MSDF_BLUE = 4,
    MSDF_MAGENTA = 5,
    MSDF_CYAN = 6,
    MSDF_WHITE = 7
};

// A line uses p[0..1], a quadratic p[0..2], a cubic p[0..3]; unused points are 0.
struct MsdfEdge {
    u32 kind;
    u32 colour;
    MsdfVec2 p[4];
};

// Every edge starts where the previous one ends and the last ends where the first begins.
struct MsdfContour {
    MsdfEdge* edges;
    u32 count;
    u32 cap;
};

struct MsdfShape {
    MsdfContour* contours;
    u32 contour_count;
    u32 contour_cap;
};

// Distance to an edge: negative on one side, positive on the other (inside after orientation).
// Orthogonality breaks ties between equally near edges: 0 when the closest point lies on the edge,
// else the absolute cosine between the edge's end direction and the direction to the point.
struct MsdfSignedDistance {
    f64 distance;
    f64 orthogonality;
};

// --- Shapes and edge colouring ----------------------------------------------------------------

// 1 when the shape has at least one contour, else 0. Lines and quadratics ending where they start
// are dropped, cubics only when also their controls are collinear with the end point.
i32 msdf_shape_from_outline(MsdfShape* s, const MsdfOutlinePoint* points, i32 count, Allocator* a);
MsdfVec2 msdf_edge_point(const MsdfEdge* e, f64 t);
// The derivative without the degree factor; not normalised.
MsdfVec2 msdf_edge_direction(const MsdfEdge* e, f64 t);
// Grows the box by the edge's extent.
void msdf_edge_bounds(const MsdfEdge* e, f64* left, f64* bottom, f64* right, f64* top);
// The exact sub-curves on [0, 1/3], [1/3, 2/3] and [2/3, 1], with the edge's kind and colour.
void msdf_edge_split_thirds(const MsdfEdge* e, MsdfEdge* out3);
// Splits one-edge contours in three and pushes the two edges of every cusp apart.
void msdf_shape_normalize(MsdfShape* s, Allocator* a);
// Assigns every edge's colour; corners are where the direction turns by more than the threshold.
void msdf_edge_coloring_simple(MsdfShape* s, f64 angle_threshold, u64 seed, Allocator* a);
// A copy of a curve lowered to the degree it really has (a line when its controls sit on its ends;
// degree 0 for a line of zero length). Returns the degree.
i32 msdf_curve_reduce_degenerate(MsdfEdge* e);
// The side to which two curves meeting at a cusp Q turn: -1, 0 or +1. a[0..2] are the previous
// curve's points before Q (nearest first) of degree n, b[0..2] the next curve's after Q, degree m.
i32 msdf_cusp_curve_order(MsdfVec2 q, const MsdfVec2* a, i32 n, const MsdfVec2* b, i32 m);

// --- Edge distances, scanline crossings and root solvers ---------------------------------------

// Another kind yields (-1e240, 1). The closest point's parameter goes to *param (outside [0, 1]
// when an end point is closest and the point lies beyond it).
MsdfSignedDistance msdf_edge_signed_distance(const MsdfEdge* e, MsdfVec2 p, f64* param);
// Crossings of the horizontal line at y: 0 to 3, with their x and direction (+1 going up). A
// crossing exactly at an end point belongs to the edge that holds the line on its lower side.
i32 msdf_edge_scanline(const MsdfEdge* e, f64 y, f64* x_out3, i32* dir_out3);
// Real roots of a t^2 + b t + c = 0: their count, or -1 when every t solves it.
i32 msdf_solve_quadratic(f64* roots2, f64 a, f64 b, f64 c);
// Real roots of t^3 + a t^2 + b t + c = 0: 1, 2 or 3.
i32 msdf_solve_cubic_normed(f64* roots3, f64 a, f64 b, f64 c);

// --- Distance field generation ------------------------------------------------------------------

// Row-major, channels interleaved, no row gaps; the fourth channel is written when count >= 4.
struct MsdfBitmap {
    f32* pixels;
    i32 width;
    i32 height;
    i32 channel_count;
};

struct MsdfChannelDistance {
    MsdfSignedDistance true_distance;  // closest true distance seen; starts (-1e240, 1)
    f64 negative_perpendicular;        // negative pseudo-distance closest to 0; starts -1e240
    f64 positive_perpendicular;        // positive pseudo-distance closest to 0; starts +1e240
    const MsdfEdge* near_edge;         // edge of the true distance; null for none
    f64 near_parameter;
};

// The distances of one contour carried from pixel to pixel.
struct MsdfContourDistances {
    MsdfVec2 point;  // the pixel position last used
    MsdfChannelDistance channels[3];
};

// What an edge looked like when last evaluated; lets it be skipped while it cannot matter.
struct MsdfEdgeMemo {
    MsdfVec2 point;
    f64 absolute_distance;
    f64 start_domain_distance;
    f64 end_domain_distance;
    f64 start_perpendicular;
    f64 end_perpendicular;
};

struct MsdfScanlineCrossing {
    f64 x;
    i32 direction;  // after msdf_shape_scanline: the running sum of directions
};

struct MsdfScanline {
    MsdfScanlineCrossing* crossings;
    u32 count;
    u32 capacity;  // 3 per edge suffice
};

// Pixel (x, y) samples the shape point ((x + 0.5) / scale.x - translate.x, (y + 0.5) / scale.y -
// translate.y); a distance d is stored as (d - low) / (high - low).
void msdf_generate_mtsdf(MsdfBitmap* bitmap, const MsdfShape* shape, MsdfVec2 scale, MsdfVec2 translate,
                         f64 range_low, f64 range_high, Allocator* a);
// -1, 0 or +1; an outer contour after orientation winds +1, a hole -1.
i32 msdf_contour_winding(const MsdfContour* c);
void msdf_contour_distances_reset(MsdfContourDistances* r, MsdfVec2 p);
void msdf_contour_distances_add_edge(MsdfContourDistances* r, MsdfEdgeMemo* memo, const MsdfEdge* prev,
                                     const MsdfEdge* edge, const MsdfEdge* next);
b32 msdf_channel_edge_relevant(const MsdfChannelDistance* ch, const MsdfEdgeMemo* memo, MsdfVec2 p);
f64 msdf_channel_distance(const MsdfChannelDistance* ch, MsdfVec2 p);
// (red, green, blue, true distance) into out4.
void msdf_contour_distances_value(const MsdfContourDistances* r, f64* out4);
void msdf_channel_merge(MsdfChannelDistance* into, const MsdfChannelDistance* from);
// Overlapping contours combined by winding into (red, green, blue, true distance).
void msdf_combine_contours(const MsdfContourDistances* records, const i32* windings, u32 count, MsdfVec2 p,
                           f64* out4);
// The crossings of the row whose centre is at pixel height row_centre, sorted by x, directions
// replaced by their running sums. The list must have room for 3 crossings per edge.
void msdf_shape_scanline(MsdfScanline* list, const MsdfShape* shape, MsdfVec2 scale, MsdfVec2 translate,
                         f64 row_centre);

// --- Distance field error correction ------------------------------------------------------------

// Stencil bits, one byte per texel.
enum { MSDF_STENCIL_PROTECTED = 1, MSDF_STENCIL_FLATTEN = 2 };

// mapping: field value per shape unit, 1 / (range high - range low).
void msdf_mark_corner_texels(u8* stencil, const MsdfShape* shape, i32 width, i32 height, MsdfVec2 scale,
                             MsdfVec2 translate);
void msdf_mark_edge_texels(u8* stencil, const f32* field, i32 width, i32 height, i32 channels, MsdfVec2 scale,
                           f64 mapping);
void msdf_mark_artifact_texels(u8* stencil, const f32* field, i32 width, i32 height, i32 channels,
                               MsdfVec2 scale, f64 mapping);
// Texels marked to flatten get their three colour channels replaced by their median.
void msdf_flatten_marked_texels(const u8* stencil, f32* field, i32 width, i32 height, i32 channels);
// Whether channel c crosses 0.5 between texels a and b as the median of the interpolated texel.
b32 msdf_channel_crosses_between(const f32* a, const f32* b, i32 c);
enum { MSDF_ARTIFACT_CANDIDATE = 1, MSDF_ARTIFACT_FOUND = 2 };
i32 msdf_artifact_range_check(f32 ta, f32 tb, f32 t, f32 va, f32 vb, f32 xm, f32 span, b32 is_protected);
b32 msdf_pair_artifact_at(f32 span, b32 is_protected, const f32* a, f32 ma, const f32* b, f32 mb, f32 t);
b32 msdf_pair_artifact(f32 span, b32 is_protected, const f32* a, f32 ma, const f32* b, f32 mb);
// l and q: per channel, the bilinear interpolation along the diagonal is a + l t + q t^2.
f32 msdf_bilinear_median(const f32* a, const f32* l, const f32* q, f32 t);
b32 msdf_quad_artifact_at(f32 span, b32 is_protected, const f32* a, f32 ma, f32 md, const f32* l, const f32* q,
                          const f32* extremes2, f32 t);
b32 msdf_quad_artifact(f32 span, b32 is_protected, const f32* a, f32 ma, const f32* b, const f32* e,
                       const f32* d, f32 md);

// --- Glyph cells ---------------------------------------------------------------------------------

enum {
    MSDF_CELL_LIMIT = 64,         // width and height of the largest cell
    MSDF_MISSING_GLYPH = 0x110000  // code point that requests the face's glyph 0
};

// How a face hands out its glyphs; the user pointer is passed first to every operation.
struct MsdfGlyphSource {
    i32 (*load_shape)(void* user, u32 glyph_index, MsdfShape* out, Allocator* a);  // 0: no outline
    u32 (*glyph_index)(void* user, u32 codepoint);
    i32 (*glyph_advance)(void* user, u32 glyph_index);  // font units
    void* user;
};

// The caller zeroes the record before msdf_render_glyph and keeps it whole afterwards.
struct MsdfGlyphCell {
    u32 codepoint;
    f64 advance;      // em
    MsdfShape shape;  // font units, y up
    f64 bounds[4];    // left, bottom, right, top in font units; empty: left > right
    f64 units_to_em;
    i32 cell_x, cell_y;  // place in the atlas page, the caller's
    i32 width, height;   // pixels; 0 when there is nothing to draw
    f64 scale;           // pixels per font unit
    f64 translate[2];    // pixel = (font unit + translate) x scale
    f64 range[2];        // low, high in font units: -6 px / scale, +6 px / scale
    f64 padding;         // pixels; always 0
    i32 has_shape;
};

// 1 when the glyph was handled (with or without pixels), 0 when it does not fit a 64 px cell.
// *out_pixels is set to null, then to width x height x 4 bytes (row 0 at the bottom; red, green,
// blue, true distance; 128 on the outline, above inside) when pixels were made.
i32 msdf_render_glyph(const MsdfGlyphSource* source, u32 codepoint, f64 units_to_em, MsdfGlyphCell* cell,
                      u8** out_pixels, Allocator* a);
// The byte of a field value: truncate(min(max(256 v, 0), 255)); 0.5 -> 128, not-a-number -> 0.
u8 msdf_quantize(f32 v);
// Loads, normalises, measures and orients the shape; 1 with a shape, 0 without.
i32 msdf_load_glyph_shape(MsdfGlyphCell* cell, const MsdfGlyphSource* source, u32 codepoint, f64 units_to_em,
                          Allocator* a);
void msdf_fit_glyph_cell(MsdfGlyphCell* cell, f64 size_px_per_em, f64 range_px, f64 miter_limit, f64 padding_px);
void msdf_shape_bound_miters(const MsdfShape* shape, f64* left, f64* bottom, f64* right, f64* top, f64 border,
                             f64 miter_limit, i32 polarity);
// The hollow box drawn for a face whose glyph 0 has no outline.
i32 msdf_missing_glyph_outline(MsdfShape* shape, i32 advance, f64 units_to_em, Allocator* a);
