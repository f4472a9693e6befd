// Reading entity text into an EntityChunkText.
#include "engine/assets/entity_text.h"
#include "scene_load_support.h"

namespace {

// Parses the text into a blob built on the thread's scratch memory and keeps the success flag.
// version starts at 99, so a read that sets it is visible: a header without a version line writes
// 0.
struct TextRead {
    LaneTestSolo solo;
    BlobBuilder b;
    EntityChunkText* root = nullptr;
    u32 version = 99;
    b32 ok = 0;
    explicit TextRead(const std::string& text) {
        scene_test_types();
        blob_builder_open(&b, tctx_scratch(nullptr), 0);
        ok = entity_blob_from_text(String{text.data(), (u32)text.size()}, &root, &version, &b);
    }
    ~TextRead() { blob_builder_close(&b); }
    // BLOB_ARRAY_GET reports the element count through its out parameter; the returned pointer is
    // not needed here.
    u32 count() {
        u32 n = 0;
        BLOB_ARRAY_GET(EntityBlobAsset, &root->entities, &n);
        return n;
    }
    // Does not check i against the count. Callers assert count() first.
    EntityBlobAsset* entity(u32 i) {
        u32 n = 0;
        return &BLOB_ARRAY_GET(EntityBlobAsset, &root->entities, &n)[i];
    }
};

SceneComponentBlob* components(EntityBlobAsset* e, u32* n) { return BLOB_ARRAY_GET(SceneComponentBlob, &e->components, n); }

// A minimal header: the lines before "---" are header lines, and the entities follow it.
const char* kHeader = "type EntityChunkBlobAsset\nversion 23\n---\n";

}  // namespace

TEST(EntityText, HeaderOnlyReadsAndNoSeparatorFails) {
    TextRead only(kHeader);
    EXPECT_TRUE(only.ok);
    EXPECT_EQ(only.version, 23u);
    // An empty entities array has both size and offset 0.
    EXPECT_EQ(only.root->entities.size, 0u);
    EXPECT_EQ(only.root->entities.offset, 0);
    // Without a "---" line the whole read fails.
    TextRead none("type EntityChunkBlobAsset\nversion 23\nentity 1\n");
    EXPECT_FALSE(none.ok);
    TextRead late("type X\n---\nversion 7\n");
    EXPECT_TRUE(late.ok);
    EXPECT_EQ(late.version, 0u);  // after the separator it is not a header line
    // CR before LF is accepted, and so are several spaces between a key and its value.
    TextRead crlf("type X\r\nversion   12\r\n---\r\nentity 5\r\n");
    EXPECT_TRUE(crlf.ok);
    EXPECT_EQ(crlf.version, 12u);
    ASSERT_EQ(crlf.count(), 1u);
    EXPECT_EQ(crlf.entity(0)->stable_id, 5u);
}

TEST(EntityText, IdsAreBuiltFromTheirDigits) {
    LogCapture log;
    TextRead t(std::string(kHeader) + "entity 00042\nentity 4x2\nentity\n  entity 9\nentity 18446744073709551617\n");
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(t.count(), 4u);  // the indented line is no entity
    EXPECT_EQ(t.entity(0)->stable_id, 42u);
    EXPECT_EQ(t.entity(1)->stable_id, 42u);
    EXPECT_EQ(t.entity(2)->stable_id, 0u);
    // 18446744073709551617 is 2^64 + 1, so accumulating the digits in 64 bits wraps it to 1.
    EXPECT_EQ(t.entity(3)->stable_id, 1u);  // wraps modulo 2^64
    EXPECT_TRUE(log.has("assets", "entity_blob_from_text: id '4x2' at line 5 holds characters other than digits; read as 42"));
    // Leading zeros, a bare "entity" (read as 0) and the overflow produce no message. Only the
    // non-digit id does.
    EXPECT_EQ(log.count, 1u);
}

TEST(EntityText, ComponentsOverridesAndRemovals) {
    LogCapture log;
    TextRead t(std::string(kHeader) +
               "entity 1\n"
               "\n"
               "component Nope\n"
               "  a 1\n"
               "\n"
               "component TPlain\n"
               "  a 1.5\n"
               "  b 7\n"
               "  component Nope\n"
               "\n"
               "override 10 TPlain\n"
               "  a 2\n"
               "  b 3\n"
               "\n"
               "override 11 TInner\n"
               "  q 4\n"
               "\n"
               "remove 12\n"
               "remove\n"
               "\n"
               "remove_component 10 TRef\n"
               "remove_component 10\n"
               "\n"
               "entity 2\n");
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(t.count(), 2u);
    EntityBlobAsset* e = t.entity(0);
    u32 n = 0;
    SceneComponentBlob* c = components(e, &n);
    // The indented "component Nope" inside the TPlain body counts as a component line too, which
    // gives three slots.
    ASSERT_EQ(n, 3u);  // one slot per component line, the unknown ones zero at the end
    EXPECT_EQ(c[0].stable_type_hash, fnv1a32_cstr("TPlain"));
    EXPECT_EQ(c[0].data_size, 8u);
    u32 bytes = 0;
    const u8* data = BLOB_ARRAY_GET(u8, &c[0].data, &bytes);
    ASSERT_EQ(bytes, 8u);
    TPlain plain;
    memcpy(&plain, data, 8);
    EXPECT_EQ(plain.a, 1.5f);
    EXPECT_EQ(plain.b, 7u);
    EXPECT_EQ(c[1].stable_type_hash, 0u);
    EXPECT_EQ(c[2].stable_type_hash, 0u);
    PrefabOverrideBlob* o = BLOB_ARRAY_GET(PrefabOverrideBlob, &e->overrides, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(o[0].target_sid, 10u);
    EXPECT_EQ(o[0].component_hash, fnv1a32_cstr("TPlain"));
    EXPECT_EQ(o[0].flags, 0u);
    u32 spans = 0;
    PrefabFieldSpan* s = BLOB_ARRAY_GET(PrefabFieldSpan, &o[0].spans, &spans);
    ASSERT_EQ(spans, 1u);  // [0,4) and [4,8) merge
    EXPECT_EQ(s[0].offset, 0u);
    EXPECT_EQ(s[0].size, 8u);
    s = BLOB_ARRAY_GET(PrefabFieldSpan, &o[1].spans, &spans);
    ASSERT_EQ(spans, 1u);
    // TInner's q sits at offset 4, so the override covers only bytes [4,8).
    EXPECT_EQ(s[0].offset, 4u);
    EXPECT_EQ(s[0].size, 4u);
    const u8* row = BLOB_ARRAY_GET(u8, &o[1].row, &bytes);
    ASSERT_EQ(bytes, 8u);
    // Bytes the override does not set stay zero in its 8-byte row.
    EXPECT_EQ(row[0], 0u);
    EXPECT_EQ(row[4], 4u);
    u64* removed = BLOB_ARRAY_GET(u64, &e->removed, &n);
    // "remove" with no id records nothing.
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(removed[0], 12u);
    PrefabRemovedComponent* rc = BLOB_ARRAY_GET(PrefabRemovedComponent, &e->removed_components, &n);
    // "remove_component" without a type name records nothing.
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(rc[0].target_sid, 10u);
    EXPECT_EQ(rc[0].component_hash, fnv1a32_cstr("TRef"));
    EXPECT_EQ(t.entity(1)->stable_id, 2u);
    EXPECT_EQ(t.entity(1)->components.size, 0u);
    // One warning per unknown name per read, naming its first line.
    EXPECT_TRUE(log.has("assets", "entity_blob_from_text: unknown type 'Nope' (first at line 6) is skipped with its lines"));
    EXPECT_EQ(log.count, 1u);
}

// An asset-reference array takes the lines after it as its elements, whatever they hold, so a
// body may swallow the next "entity" line: the items after it that the counting pass gave to the
// next entity are skipped, not written past the arrays sized for this one.
TEST(EntityText, ItemsPastTheCountedOnesAreSkipped) {
    // "  refs 1" starts an asset-reference array on TRefList that takes "entity 5" and everything
    // after it as its elements. The component, remove, remove_component and override lines that
    // the counting pass gave to entity 5 are then skipped.
    TextRead t(std::string(kHeader) + "entity 1\n\noverride 43 TRefList\n  refs 1\nentity 5\n\ncomponent TPlain\n  a 1\n"
                                      "\nremove 7\n\nremove_component 8 TPlain\n\noverride 9 TPlain\n  b 2\n");
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(t.count(), 2u);
    EntityBlobAsset* e = t.entity(0);
    // n starts at 9, so reading 0 shows that BLOB_ARRAY_GET wrote the count.
    u32 n = 9;
    components(e, &n);
    EXPECT_EQ(n, 0u);
    BLOB_ARRAY_GET(PrefabOverrideBlob, &e->overrides, &n);
    // Only the override written before the swallowed line belongs to entity 1.
    EXPECT_EQ(n, 1u);
    BLOB_ARRAY_GET(u64, &e->removed, &n);
    EXPECT_EQ(n, 0u);
    BLOB_ARRAY_GET(PrefabRemovedComponent, &e->removed_components, &n);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(t.entity(1)->stable_id, 0u) << "the swallowed entity's record stays empty";
}

TEST(EntityText, FailuresFailTheRead) {
    // Each body differs from a valid one in a single way, named by why, so the failure message
    // points at the case.
    struct Case {
        const char* body;
        const char* why;
    } cases[] = {
        {"entity 1\ncomponent TPlain\n  b 1\n  a 2\n", "a field out of declaration order"},
        {"entity 1\noverride 3 TPlain\n  b 1\n  a 2\n", "an override field out of order"},
        {"entity 1\ncomponent TNode\n", "a type the cook refuses"},
    };
    for (const Case& c : cases) {
        TextRead t(std::string(kHeader) + c.body);
        EXPECT_FALSE(t.ok) << c.why;
    }
}
