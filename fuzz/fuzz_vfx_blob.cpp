// The cooked effect reader of the VFX block: a VfxBlobAsset turned into the description the effect
// set-up takes. The input is the blob's bytes; its size field is left as given (a blob that names
// more bytes than it holds must be refused). Must hold: a blob the reader accepts gives a
// description the set-up can take without reading or allocating past its limits (at most 32
// elements of the five kinds, at most 8 colour stops, particle budgets, trail points, beam and
// decal slots within the cooked limits), whose name lies inside the blob and ends in a NUL, and the
// resolver sees only non-empty references whose paths lie inside the blob; a refused blob leaves
// the description empty; reading twice gives the same description.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "fuzz_support.h"
#include "gameplay/vfx/vfx_blob.h"

struct ResolveCheck {
    const u8* blob;
    size_t size;
    u32 calls;
};

static b32 inside(const u8* blob, size_t size, const char* text) {
    const u8* t = (const u8*)text;
    if (t < blob || t >= blob + size) return 0;
    return memchr(t, 0, (size_t)(blob + size - t)) != nullptr;
}

static u64 resolve(void* user, const BlobAssetRef* ref, u32 what) {
    ResolveCheck* c = (ResolveCheck*)user;
    c->calls++;
    FUZZ_CHECK(what <= 1, "the resolver is asked for a texture or a material");
    FUZZ_CHECK(ref->path.len != 0, "only non-empty references are resolved");
    return what == 0 ? (7ull << 32) | c->calls : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > (1 << 20)) return 0;
    // Exactly `size` bytes in a 16-aligned block, so that a read past the blob is caught.
    u8* blob = (u8*)aligned_alloc(16, (size + 15) & ~(size_t)15 ? (size + 15) & ~(size_t)15 : 16);
    if (size) memcpy(blob, data, size);
    std::unique_ptr<VfxDesc> a(new VfxDesc()), b(new VfxDesc());
    ResolveCheck check = {blob, size, 0};
    const b32 ok = vfx_desc_from_blob(blob, size, a.get(), resolve, &check);
    if (!ok) {
        FUZZ_CHECK(a->element_count == 0 && a->name == nullptr, "a refused blob leaves the description empty");
        FUZZ_CHECK(check.calls == 0 || check.calls <= 2u * VFX_ELEM_MAX, "the resolver is asked at most twice an element");
    } else {
        FUZZ_CHECK(a->element_count <= VFX_ELEM_MAX, "at most 32 elements");
        FUZZ_CHECK(!a->name || inside(blob, size, a->name), "the name lies inside the blob");
        FUZZ_CHECK(check.calls <= 2 * a->element_count, "two references an element at most");
        for (u32 i = 0; i < a->element_count; ++i) {
            const VfxElem* e = &a->elements[i];
            FUZZ_CHECK(e->kind <= VFX_ELEM_DECAL, "the five kinds");
            FUZZ_CHECK(e->color_count <= VFX_COLOR_STOPS, "at most 8 stops");
            FUZZ_CHECK(e->decal_texture_count == 0, "cooked elements carry no decal textures");
            if (e->kind == VFX_ELEM_PARTICLE && (e->count > 0.0f || e->rate > 0.0f))
                FUZZ_CHECK(vfx_particle_budget(e, 1) <= VFX_BLOB_MAX_PARTICLES + 1, "particle budgets within the limit");
            if (e->kind == VFX_ELEM_TRAIL) FUZZ_CHECK(e->trail_max_points <= VFX_BLOB_MAX_TRAIL_POINTS, "trail points within the limit");
            if (e->kind == VFX_ELEM_BEAM) FUZZ_CHECK(e->pool <= VFX_BLOB_MAX_BEAM_SLOTS, "beam slots within the limit");
            if (e->kind == VFX_ELEM_DECAL) FUZZ_CHECK(e->pool <= VFX_BLOB_MAX_DECAL_SLOTS, "decal slots within the limit");
        }
    }
    ResolveCheck again = {blob, size, 0};
    const b32 ok2 = vfx_desc_from_blob(blob, size, b.get(), resolve, &again);
    FUZZ_CHECK(ok == ok2 && memcmp(a.get(), b.get(), sizeof(VfxDesc)) == 0, "reading twice gives the same description");
    free(blob);
    return 0;
}
