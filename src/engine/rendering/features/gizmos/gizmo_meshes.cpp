/*
 * Builds gizmo shapes on the CPU as position, normal and 16-bit index arrays, and cooks the five
 * solid primitives into model blobs that are registered with the asset system. The quarter ring,
 * octant and wireframe builders each write their arrays directly. The solid primitives are
 * assembled from shared latitude-grid and disk helpers. gizmo_orient then flips triangles so they
 * wind outward around an interior point, and gizmo_bounds takes the box.
 * gizmo_primitive_model_blob sizes its scratch arrays and fills the submesh from
 * gizmo_primitive_counts, so those counts must equal what gizmo_primitive writes. Working memory
 * lives in a thread scratch scope; only the finished blob is given the caller's allocator.
 */
#include "engine/rendering/features/gizmos/gizmo_meshes.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/assets/model_blob.h"
#include "engine/gpu/gpu_index_format.h"
#include "engine/rendering/models/mesh_stream_encode.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/rans_encode.h"

static const f32 k_gizmo_pi = 3.14159265f;
// Slices around the round primitives, stacks from pole to pole of the sphere.
enum { GIZMO_SLICES = 24, GIZMO_STACKS = 12 };

// Starts the box from p[0], so n must be at least 1. gizmo_wireframe passes 1 when it has no
// vertices and then overwrites the result.
static void gizmo_bounds(GizmoMeshData* out, const v3* p, u32 n) {
    v3 lo = p[0], hi = p[0];
    for (u32 i = 1; i < n; ++i) {
        lo = v3_make(fminf(lo.x, p[i].x), fminf(lo.y, p[i].y), fminf(lo.z, p[i].z));
        hi = v3_make(fmaxf(hi.x, p[i].x), fmaxf(hi.y, p[i].y), fmaxf(hi.z, p[i].z));
    }
    out->bounds_min = lo;
    out->bounds_max = hi;
}

// Vertex 2i lies on the inner radius 0.46 and vertex 2i + 1 on the outer radius 0.5, at the same
// angle. The 49 angle steps give 98 vertices. The step times 48 is 1.5707963 rad, so the strip
// runs a quarter turn from +X to +Y.
void gizmo_quarter_ring(GizmoMeshData* out, v3* positions, v3* normals, u16* indices) {
    for (u32 i = 0; i <= 48; ++i) {
        f32 a = (f32)i * 0.032724924f;
        positions[2 * i] = v3_make(0.46f * cosf(a), 0.46f * sinf(a), 0.0f);
        positions[2 * i + 1] = v3_make(0.5f * cosf(a), 0.5f * sinf(a), 0.0f);
        normals[2 * i] = normals[2 * i + 1] = v3_make(0.0f, 0.0f, 1.0f);
    }
    // Each of the 48 sections is a quad of inner vertices 2k and 2k + 2 and outer vertices 2k + 1
    // and 2k + 3, split into two triangles. For k = 0 these are (0, 3, 1) and (0, 2, 3).
    for (u32 k = 0; k < 48; ++k) {
        u16* t = indices + 6 * k;
        t[0] = (u16)(2 * k), t[1] = (u16)(2 * k + 3), t[2] = (u16)(2 * k + 1);
        t[3] = (u16)(2 * k), t[4] = (u16)(2 * k + 2), t[5] = (u16)(2 * k + 3);
    }
    out->vertex_count = GIZMO_RING_VERTICES;
    out->index_count = GIZMO_RING_INDICES;
    // The ring is flat, so the box is set by hand with a tiny z thickness rather than a zero one.
    out->bounds_min = v3_make(0.0f, 0.0f, -0.0001f);
    out->bounds_max = v3_make(0.5f, 0.5f, 0.0001f);
}

// Row i holds the points with integer weights (i, a, 16 - i - a) for a = 0..16 - i, normalised
// onto the sphere at radius 0.45. Row i has 17 - i points and starts at start[i], so the rows
// total 17 + 16 + ... + 1 = 153 vertices.
void gizmo_sphere_octant(GizmoMeshData* out, v3* positions, v3* normals, u16* indices) {
    u32 start[17];
    u32 at = 0;
    for (u32 i = 0; i <= 16; ++i) {
        start[i] = at;
        for (u32 a = 0; a + i <= 16; ++a, ++at) {
            v3 d = v3_normalize_or_zero(v3_make((f32)i, (f32)a, (f32)(16 - i - a)));
            positions[at] = v3_scale(d, 0.45f);
            normals[at] = d;
        }
    }
    u32 n = 0;
    // Between rows i and i + 1, each k gives one triangle: row i at k and k + 1, and row i + 1 at
    // k. Every k but the last also gives the inverted triangle that fills the gap. That makes 136
    // + 120 = 256 triangles, or 768 indices.
    for (u32 i = 0; i < 16; ++i) {
        for (u32 k = 0; k + i <= 15; ++k) {
            indices[n++] = (u16)(start[i] + k);
            indices[n++] = (u16)(start[i] + k + 1);
            indices[n++] = (u16)(start[i + 1] + k);
            if (k + i < 15) {
                indices[n++] = (u16)(start[i + 1] + k);
                indices[n++] = (u16)(start[i] + k + 1);
                indices[n++] = (u16)(start[i + 1] + k + 1);
            }
        }
    }
    out->vertex_count = at;
    out->index_count = n;
    out->bounds_min = v3_make(0.0f, 0.0f, 0.0f);
    out->bounds_max = v3_make(0.45f, 0.45f, 0.45f);
}

// A circle of radius 0.5 with `segments` steps over `turn` radians, from angle 0; the point of
// step i is (cos, sin) mapped onto two axes by `plane`: 0 XY, 1 XZ, 2 YZ; `offset` added.
static u32 gizmo_wire_arc(v3* p, u32 at, u32 plane, u32 points, f32 turn, u32 steps, v3 offset) {
    // Pass points = steps for a closed loop, whose last point stops one step short of the first.
    // Pass points = steps + 1 for an open arc whose last point sits on the end angle.
    for (u32 i = 0; i < points; ++i) {
        f32 a = turn * (f32)i / (f32)steps;
        f32 c = 0.5f * cosf(a), s = 0.5f * sinf(a);
        v3 v = plane == 0 ? v3_make(c, s, 0.0f) : (plane == 1 ? v3_make(c, 0.0f, s) : v3_make(0.0f, c, s));
        p[at + i] = v3_add(v, offset);
    }
    return at + points;
}

// The modulo makes the last segment return to `first`, closing the polyline. n is the running
// index count and is returned.
static u32 gizmo_wire_loop(u16* idx, u32 n, u32 first, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        idx[n++] = (u16)(first + i);
        idx[n++] = (u16)(first + (i + 1) % count);
    }
    return n;
}

// An open polyline; it reads segments + 1 points starting at `first`.
static u32 gizmo_wire_strip(u16* idx, u32 n, u32 first, u32 segments) {
    for (u32 i = 0; i < segments; ++i) {
        idx[n++] = (u16)(first + i);
        idx[n++] = (u16)(first + i + 1);
    }
    return n;
}

void gizmo_wireframe(u32 kind, GizmoMeshData* out, v3* p, v3* normals, u16* idx) {
    u32 v = 0, n = 0;
    const v3 zero = {};
    switch (kind) {
        case GIZMO_MESH_CUBE:
            // Corner i is +0.5 on x, y or z where bit 1, 2 or 4 of i is set. An edge joins each
            // corner to the corner that differs in one bit. It is emitted only from the side where
            // that bit is clear, so each of the 12 edges appears once.
            for (u32 i = 0; i < 8; ++i) p[v++] = v3_make(i & 1 ? 0.5f : -0.5f, i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f);
            for (u32 i = 0; i < 8; ++i)
                for (u32 bit = 1; bit < 8; bit <<= 1)
                    if (!(i & bit)) {
                        idx[n++] = (u16)i;
                        idx[n++] = (u16)(i | bit);
                    }
            break;
        case GIZMO_MESH_SPHERE:
            // Three great circles of 32 points each give 96 vertices and 96 segments. This is the
            // largest case and equals GIZMO_WIRE_MAX_VERTICES and GIZMO_WIRE_MAX_SEGMENTS.
            for (u32 plane = 0; plane < 3; ++plane) {
                u32 first = v;
                v = gizmo_wire_arc(p, v, plane, 32, 2.0f * k_gizmo_pi, 32, zero);
                n = gizmo_wire_loop(idx, n, first, 32);
            }
            break;
        // A base circle in XZ at y = 0 plus two 17-point half arcs over it: 66 vertices and 64
        // segments. The half arcs do not close, so they use strips.
        case GIZMO_MESH_HEMISPHERE: {
            v = gizmo_wire_arc(p, v, 1, 32, 2.0f * k_gizmo_pi, 32, zero);
            n = gizmo_wire_loop(idx, n, 0, 32);
            u32 first = v;
            v = gizmo_wire_arc(p, v, 0, 17, k_gizmo_pi, 16, zero);  // XY, over +Y
            n = gizmo_wire_strip(idx, n, first, 16);
            first = v;
            // Written by hand because gizmo_wire_arc's YZ plane puts the sine on z. That arc would
            // pass over +Z and dip to y = -0.5; here the sine goes on y.
            for (u32 i = 0; i <= 16; ++i) {  // YZ, over +Y
                f32 a = k_gizmo_pi * (f32)i / 16.0f;
                p[v++] = v3_make(0.0f, 0.5f * sinf(a), 0.5f * cosf(a));
            }
            n = gizmo_wire_strip(idx, n, first, 16);
            break;
        }
        // The top ring is vertices 0..31 at y = +0.5 and the bottom ring is 32..63. Four vertical
        // lines join i and 32 + i at i = 0, 8, 16 and 24, a quarter turn apart.
        case GIZMO_MESH_CYLINDER:
            v = gizmo_wire_arc(p, v, 1, 32, 2.0f * k_gizmo_pi, 32, v3_make(0.0f, 0.5f, 0.0f));
            v = gizmo_wire_arc(p, v, 1, 32, 2.0f * k_gizmo_pi, 32, v3_make(0.0f, -0.5f, 0.0f));
            n = gizmo_wire_loop(idx, n, 0, 32);
            n = gizmo_wire_loop(idx, n, 32, 32);
            for (u32 i = 0; i < 32; i += 8) {
                idx[n++] = (u16)i;
                idx[n++] = (u16)(32 + i);
            }
            break;
        // The base ring is vertices 0..31 and the apex is index 32. Four lines, a quarter turn
        // apart, run from the base to the apex.
        case GIZMO_MESH_CONE:
            v = gizmo_wire_arc(p, v, 1, 32, 2.0f * k_gizmo_pi, 32, v3_make(0.0f, -0.5f, 0.0f));
            n = gizmo_wire_loop(idx, n, 0, 32);
            p[v++] = v3_make(0.0f, 0.5f, 0.0f);
            for (u32 i = 0; i < 32; i += 8) {
                idx[n++] = (u16)i;
                idx[n++] = 32;
            }
            break;
        default:
            break;
    }
    // Each normal is the normalised position whatever the shape, so cube corners get diagonal
    // normals.
    for (u32 i = 0; i < v; ++i) normals[i] = v3_normalize_or_zero(p[i]);
    out->vertex_count = v;
    out->index_count = n;
    // An unknown kind leaves v at 0. One slot is read to meet gizmo_bounds' precondition, then the
    // box is zeroed.
    gizmo_bounds(out, p, v ? v : 1);
    if (!v) out->bounds_min = out->bounds_max = v3{};
    // The half arcs end at the float pi, where sinf can round slightly below zero. The bottom is
    // therefore pinned to the flat side.
    if (kind == GIZMO_MESH_HEMISPHERE) out->bounds_min.y = 0.0f;
}

// With 24 slices and 12 stacks, the sphere has 13 x 25 = 325 vertices and (576 - 48) x 3 = 1584
// indices. The 48 are the triangles dropped at the two pole rows. A disk adds l + 2 vertices and
// 3l indices. Unknown kinds give 0 and 0.
void gizmo_primitive_counts(u32 kind, u32* vertex_count, u32* index_count) {
    const u32 l = GIZMO_SLICES, s = GIZMO_STACKS;
    u32 v = 0, i = 0;
    switch (kind) {
        case GIZMO_MESH_CUBE: v = 24, i = 36; break;
        case GIZMO_MESH_SPHERE: v = (s + 1) * (l + 1), i = (s * l * 2 - 2 * l) * 3; break;
        case GIZMO_MESH_HEMISPHERE: v = (s / 2 + 1) * (l + 1) + (l + 2), i = ((s / 2) * l * 2 - l) * 3 + l * 3; break;
        case GIZMO_MESH_CYLINDER: v = 2 * (l + 1) + 2 * (l + 2), i = l * 6 + 2 * l * 3; break;
        case GIZMO_MESH_CONE: v = 2 * (l + 1) + (l + 2), i = l * 3 + l * 3; break;
        default: break;
    }
    *vertex_count = v;
    *index_count = i;
}

// Rows of a latitude grid from polar angle phi0 to phi1 (from +Y), `rows` steps, radius 0.5.
static u32 gizmo_latitudes(v3* p, v3* nrm, u16* idx, u32* n, u32 first, u32 rows, f32 phi0, f32 phi1, b32 pole_top,
                           b32 pole_bottom) {
    // The grid has rows + 1 rings of l + 1 points. The seam point j = l repeats j = 0, so quads
    // never wrap. Because y = cos(phi), phi 0 is the top pole.
    const u32 l = GIZMO_SLICES;
    u32 v = first;
    for (u32 i = 0; i <= rows; ++i) {
        f32 phi = phi0 + (phi1 - phi0) * (f32)i / (f32)rows;
        for (u32 j = 0; j <= l; ++j) {
            f32 th = 2.0f * k_gizmo_pi * (f32)j / (f32)l;
            v3 d = v3_make(sinf(phi) * cosf(th), cosf(phi), sinf(phi) * sinf(th));
            nrm[v] = d;
            p[v++] = v3_scale(d, 0.5f);
        }
    }
    // Each quad splits into (a, c, b) and (c, d, b). On a pole ring all points coincide, so the
    // first triangle of the top row and the second of the bottom row would be degenerate; the pole
    // flags drop them.
    for (u32 i = 0; i < rows; ++i)
        for (u32 j = 0; j < l; ++j) {
            u32 a = first + i * (l + 1) + j, b = a + l + 1, c = a + 1, d = b + 1;
            if (!(pole_top && i == 0)) idx[(*n)++] = (u16)a, idx[(*n)++] = (u16)c, idx[(*n)++] = (u16)b;
            if (!(pole_bottom && i == rows - 1)) idx[(*n)++] = (u16)c, idx[(*n)++] = (u16)d, idx[(*n)++] = (u16)b;
        }
    return v;
}

// A disk of radius 0.5 at height y facing `ny` (+1 or -1): centre then l + 1 rim points.
static u32 gizmo_disk(v3* p, v3* nrm, u16* idx, u32* n, u32 first, f32 y, f32 ny) {
    // The fan shares the centre `first` with rim points first + 1 to first + l + 1. Winding is
    // left to gizmo_orient.
    const u32 l = GIZMO_SLICES;
    u32 v = first;
    p[v] = v3_make(0.0f, y, 0.0f);
    nrm[v++] = v3_make(0.0f, ny, 0.0f);
    for (u32 j = 0; j <= l; ++j) {
        f32 th = 2.0f * k_gizmo_pi * (f32)j / (f32)l;
        p[v] = v3_make(0.5f * cosf(th), y, 0.5f * sinf(th));
        nrm[v++] = v3_make(0.0f, ny, 0.0f);
    }
    for (u32 j = 0; j < l; ++j) idx[(*n)++] = (u16)first, idx[(*n)++] = (u16)(first + 1 + j), idx[(*n)++] = (u16)(first + 2 + j);
    return v;
}

// Outward counter-clockwise winding for a convex mesh around an interior point.
static void gizmo_orient(const v3* p, u16* idx, u32 count, v3 inside) {
    // A triangle is flipped when its cross-product normal points back toward `inside`, as judged
    // from its centroid. `inside` must lie strictly inside the shape and off every face's plane;
    // otherwise the dot is zero and the triangle keeps its winding. Degenerate triangles also give
    // zero and are left alone.
    for (u32 t = 0; t + 2 < count; t += 3) {
        v3 a = p[idx[t]], b = p[idx[t + 1]], c = p[idx[t + 2]];
        v3 face = v3_cross(v3_sub(b, a), v3_sub(c, a));
        v3 centre = v3_scale(v3_add(v3_add(a, b), c), 1.0f / 3.0f);
        if (v3_dot(face, v3_sub(centre, inside)) < 0.0f) {
            u16 swap = idx[t + 1];
            idx[t + 1] = idx[t + 2];
            idx[t + 2] = swap;
        }
    }
}

void gizmo_primitive(u32 kind, GizmoMeshData* out, v3* p, v3* nrm, u16* idx) {
    const u32 l = GIZMO_SLICES;
    u32 v = 0, n = 0;
    v3 inside = {};
    switch (kind) {
        // Each face gets its own 4 corners carrying the face normal, so edges stay hard. The quad
        // {0, 1, 3, 0, 3, 2} splits the face along the diagonal from corner 0 to corner 3.
        case GIZMO_MESH_CUBE:
            for (u32 axis = 0; axis < 3; ++axis)
                for (u32 sign = 0; sign < 2; ++sign) {
                    f32 s = sign ? 0.5f : -0.5f;
                    u32 first = v;
                    for (u32 corner = 0; corner < 4; ++corner) {
                        f32 u = corner & 1 ? 0.5f : -0.5f, w = corner & 2 ? 0.5f : -0.5f;
                        v3 q = axis == 0 ? v3_make(s, u, w) : (axis == 1 ? v3_make(u, s, w) : v3_make(u, w, s));
                        v3 normal = {};
                        v3_set_at(&normal, axis, sign ? 1.0f : -1.0f);
                        p[v] = q;
                        nrm[v++] = normal;
                    }
                    const u32 quad[6] = {0, 1, 3, 0, 3, 2};
                    for (u32 k = 0; k < 6; ++k) idx[n++] = (u16)(first + quad[k]);
                }
            break;
        case GIZMO_MESH_SPHERE:
            v = gizmo_latitudes(p, nrm, idx, &n, 0, GIZMO_STACKS, 0.0f, k_gizmo_pi, 1, 1);
            break;
        case GIZMO_MESH_HEMISPHERE:
            v = gizmo_latitudes(p, nrm, idx, &n, 0, GIZMO_STACKS / 2, 0.0f, 0.5f * k_gizmo_pi, 1, 0);
            v = gizmo_disk(p, nrm, idx, &n, v, 0.0f, -1.0f);
            // Lifted off y = 0 because the base disk lies in that plane. From the origin, every
            // disk triangle would give a zero dot and its winding would go unchecked.
            inside = v3_make(0.0f, 0.2f, 0.0f);
            break;
        case GIZMO_MESH_CYLINDER:
            // Ring 0 is the top (y = 0.5) and ring 1 the bottom; each has l + 1 points with radial
            // normals. The side quads join column j of both rings. The caps get their own vertices
            // with flat normals.
            for (u32 ring = 0; ring < 2; ++ring)
                for (u32 j = 0; j <= l; ++j) {
                    f32 th = 2.0f * k_gizmo_pi * (f32)j / (f32)l;
                    nrm[v] = v3_make(cosf(th), 0.0f, sinf(th));
                    p[v++] = v3_make(0.5f * cosf(th), ring ? -0.5f : 0.5f, 0.5f * sinf(th));
                }
            for (u32 j = 0; j < l; ++j) {
                u32 a = j, b = j + l + 1;
                idx[n++] = (u16)a, idx[n++] = (u16)(a + 1), idx[n++] = (u16)b;
                idx[n++] = (u16)(a + 1), idx[n++] = (u16)(b + 1), idx[n++] = (u16)b;
            }
            v = gizmo_disk(p, nrm, idx, &n, v, 0.5f, 1.0f);
            v = gizmo_disk(p, nrm, idx, &n, v, -0.5f, -1.0f);
            break;
        case GIZMO_MESH_CONE: {
            // Side normals lean up by the slope: radius 0.5 over height 1.
            const f32 ny = 0.4472136f, nr = 0.8944272f;
            // The outward side direction is 1 across and 0.5 up; dividing by sqrt(1.25) gives
            // 0.894 and 0.447.
            for (u32 j = 0; j <= l; ++j) {
                f32 th = 2.0f * k_gizmo_pi * (f32)j / (f32)l;
                nrm[v] = v3_make(nr * cosf(th), ny, nr * sinf(th));
                p[v++] = v3_make(0.5f * cosf(th), -0.5f, 0.5f * sinf(th));
            }
            // The apex is repeated l + 1 times, and each copy takes its base column's normal. Side
            // triangle j is (j, j + 1, l + 1 + j), so no single apex normal is shared.
            for (u32 j = 0; j <= l; ++j) {
                nrm[v] = nrm[j];
                p[v++] = v3_make(0.0f, 0.5f, 0.0f);
            }
            for (u32 j = 0; j < l; ++j) idx[n++] = (u16)j, idx[n++] = (u16)(j + 1), idx[n++] = (u16)(l + 1 + j);
            v = gizmo_disk(p, nrm, idx, &n, v, -0.5f, -1.0f);
            inside = v3_make(0.0f, -0.25f, 0.0f);
            break;
        }
        default:
            break;
    }
    gizmo_orient(p, idx, n, inside);
    out->vertex_count = v;
    out->index_count = n;
    if (v) gizmo_bounds(out, p, v);
    else out->bounds_min = out->bounds_max = v3{};
}

// Only the five primitives have paths; the quarter ring, the octant and out-of-range kinds return
// null.
const char* gizmo_primitive_path(u32 kind) {
    static const char* const k_paths[GIZMO_PRIMITIVE_COUNT] = {
        "engine/primitives/cube.glb", "engine/primitives/sphere.glb", "engine/primitives/hemisphere.glb",
        "engine/primitives/cylinder.glb", "engine/primitives/cone.glb"};
    return kind < GIZMO_PRIMITIVE_COUNT ? k_paths[kind] : nullptr;
}

// `bytes` is a byte size, not an element count. The field also records the element size and a hash
// of the type name. The offset is set only for non-empty arrays.
static void gizmo_blob_array(BlobBuilder* bb, BlobArray* field, const void* target, u32 bytes, const char* type, u32 type_size) {
    if (bytes) blob_builder_set_ptr(bb, &field->offset, target);
    field->size = bytes;
    field->type_size = type_size;
    field->typehash = fnv1a32_cstr(type);
}

void* gizmo_primitive_model_blob(u32 kind, Allocator* a, u32* size) {
    KX_ASSERT(kind < GIZMO_PRIMITIVE_COUNT);
    u32 vcount = 0, icount = 0;
    // These counts, not mesh.vertex_count, size the scratch arrays and fill the descriptor and the
    // submesh.
    gizmo_primitive_counts(kind, &vcount, &icount);
    Arena* scratch = tctx_scratch(a);
    TempScope scope;
    // The arrays and byte buffers come from this scratch scope and are released by temp_end. Only
    // the blob that blob_builder_finish makes with `a` is returned.
    temp_begin(&scope, scratch);
    Allocator sa;
    allocator_from_arena(&sa, scratch);
    v3* p = (v3*)arena_alloc(scratch, sizeof(v3) * vcount, 16, 1);
    v3* nrm = (v3*)arena_alloc(scratch, sizeof(v3) * vcount, 16, 1);
    u16* idx = (u16*)arena_alloc(scratch, sizeof(u16) * icount, 16, 1);
    u16* stored = (u16*)arena_alloc(scratch, sizeof(u16) * icount, 16, 1);
    GizmoMeshData mesh;
    gizmo_primitive(kind, &mesh, p, nrm, idx);

    ByteBuffer ib, vb;
    byte_buffer_init(&ib, &sa, 0);
    byte_buffer_init(&vb, &sa, 0);
    // `stored` goes to the index encoder and is then read by the vertex encoder through d.indices,
    // so the index stream is encoded first.
    mesh_index_stream_encode(&ib, idx, icount, stored, nullptr);
    MeshStreamEncodeDesc d = {};
    d.vertex_count = vcount;
    d.index_count = icount;
    d.indices = stored;
    d.positions = p;
    d.normals = nrm;
    d.aabb_min = mesh.bounds_min;
    d.aabb_max = mesh.bounds_max;
    d.uv_extent = v2{1.0f, 1.0f};
    b32 encoded = mesh_vertex_stream_encode(&vb, &d, &sa);
    KX_ASSERT(encoded);

    BlobBuilder bb;
    blob_builder_open(&bb, tctx_scratch(&sa), 0);
    // The model header is allocated first. The mesh, the submesh and the two compressed streams
    // follow, linked by the offsets that gizmo_blob_array records.
    ModelBlobAsset* m = (ModelBlobAsset*)blob_builder_alloc(&bb, sizeof(ModelBlobAsset), 16, nullptr);
    m->header.magic = BLOB_ASSET_MAGIC;
    m->header.version = BLOB_ASSET_VERSION;
    m->armature_transform = mat4_identity();
    m->armature_rotation = quat_identity();
    m->armature_scale = 1.0f;
    MeshBlobAsset* me = (MeshBlobAsset*)blob_builder_alloc(&bb, sizeof(MeshBlobAsset), 8, nullptr);
    gizmo_blob_array(&bb, &m->meshes, me, sizeof(MeshBlobAsset), "MeshBlobAsset", sizeof(MeshBlobAsset));
    me->attach_local = mat4_identity();
    SubMeshBlobAsset* sm = (SubMeshBlobAsset*)blob_builder_alloc(&bb, sizeof(SubMeshBlobAsset), 8, nullptr);
    gizmo_blob_array(&bb, &me->submeshes, sm, sizeof(SubMeshBlobAsset), "SubMeshBlobAsset", sizeof(SubMeshBlobAsset));
    // Vertex counts here are at most 102, well within 16-bit indices.
    sm->index_format = GPU_INDEX_FORMAT_U16;
    sm->index_count = icount;
    sm->vertex_count = vcount;
    sm->aabb_min = mesh.bounds_min;
    sm->aabb_max = mesh.bounds_max;
    sm->uv_extent = v2{1.0f, 1.0f};
    // The encoded streams are copied out of the scratch byte buffers into the builder before
    // temp_end frees them.
    u8* ibytes = (u8*)blob_builder_alloc(&bb, ib.size, 4, nullptr);
    memcpy(ibytes, ib.data, ib.size);
    gizmo_blob_array(&bb, &sm->compressed_indices, ibytes, ib.size, "u8", 1);
    u8* vbytes = (u8*)blob_builder_alloc(&bb, vb.size, 4, nullptr);
    memcpy(vbytes, vb.data, vb.size);
    gizmo_blob_array(&bb, &sm->compressed_vertices, vbytes, vb.size, "u8", 1);
    void* blob = blob_builder_finish(&bb, &m->header, "ModelBlobAsset", size, a);
    blob_builder_close(&bb);
    temp_end(&scope);
    return blob;
}

void gizmo_primitives_add_to_assets(AssetSystem* assets) {
    for (u32 kind = 0; kind < GIZMO_PRIMITIVE_COUNT; ++kind) {
        u32 size = 0;
        // Each blob is allocated from the asset system's heap and added under the primitive's path
        // as a ModelBlobAsset.
        void* blob = gizmo_primitive_model_blob(kind, &assets->heap, &size);
        asset_add_memory(assets, gizmo_primitive_path(kind), blob, size, "ModelBlobAsset");
    }
}
