// Helpers of the reflection tests: a clean type registry per test, a scratch context for the blob
// builder, and an arena allocator.
#pragma once
#include "lib/allocator_arena_native.h"
#include "lib/reflect.h"
#include "lib/thread_context.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>

// The registry is process-wide static state; each test starts from an empty one and the previous
// content comes back afterwards.
struct RegistryScope {
    std::unique_ptr<TypeRegistry> saved{new TypeRegistry};
    RegistryScope() {
        memcpy(saved.get(), &type_registry, sizeof(TypeRegistry));
        memset(&type_registry, 0, sizeof(TypeRegistry));
    }
    ~RegistryScope() { memcpy(&type_registry, saved.get(), sizeof(TypeRegistry)); }
    RegistryScope(const RegistryScope&) = delete;
    RegistryScope& operator=(const RegistryScope&) = delete;
};

// A thread context with real scratch arenas, installed for the test's lifetime.
struct ScratchContext {
    ThreadContext context = {};
    ThreadContext* previous = nullptr;
    explicit ScratchContext(u64 reserve = KX_MB(64)) {
        previous = tctx_get();
        tctx_create(&context, 0, 1, nullptr, nullptr, reserve, 0);
        tctx_install(&context);
    }
    ~ScratchContext() {
        tctx_install(previous);
        arena_destroy(context.temp[0]);
        arena_destroy(context.temp[1]);
    }
    Arena* scratch() { return context.temp[0]; }
    ScratchContext(const ScratchContext&) = delete;
    ScratchContext& operator=(const ScratchContext&) = delete;
};

// An Allocator over an arena of its own.
struct ArenaAllocator {
    Arena* arena;
    Allocator allocator = {};
    explicit ArenaAllocator(u64 reserve = KX_MB(64)) : arena(arena_create(reserve, 0)) { allocator_from_arena(&allocator, arena); }
    ~ArenaAllocator() { arena_destroy(arena); }
    Allocator* get() { return &allocator; }
    ArenaAllocator(const ArenaAllocator&) = delete;
    ArenaAllocator& operator=(const ArenaAllocator&) = delete;
};
