// FNV-1a hashes of names, type names, asset paths and keys.
//
// 32-bit: basis 0x811C9DC5, prime 16777619; the 32-bit hash of a type name is its typehash.
// 64-bit: basis 0xCBF29CE484222325, prime 0x100000001B3; keys the type-name table.
// Bytes are hashed as unsigned; the empty text hashes to the basis.
#pragma once
#include "lib/base.h"

#define FNV1A32_BASIS 0x811C9DC5u
#define FNV1A64_BASIS 0xCBF29CE484222325ull

static inline u32 fnv1a32_continue(u32 h, const void* data, u64 len) {
    const u8* p = (const u8*)data;
    for (u64 i = 0; i < len; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}
static inline u64 fnv1a64_continue(u64 h, const void* data, u64 len) {
    const u8* p = (const u8*)data;
    for (u64 i = 0; i < len; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}
static inline u32 fnv1a32(const void* data, u64 len) { return fnv1a32_continue(FNV1A32_BASIS, data, len); }
static inline u64 fnv1a64(const void* data, u64 len) { return fnv1a64_continue(FNV1A64_BASIS, data, len); }
static inline u32 fnv1a32_cstr(const char* s) {
    u32 h = FNV1A32_BASIS;
    for (; s && *s; ++s) h = (h ^ (u8)*s) * 16777619u;
    return h;
}
static inline u64 fnv1a64_cstr(const char* s) {
    u64 h = FNV1A64_BASIS;
    for (; s && *s; ++s) h = (h ^ (u8)*s) * 0x100000001B3ull;
    return h;
}
