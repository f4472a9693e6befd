// wyhash: the 64-bit hash of byte blocks (file contents of the cook cache, the ECS table map,
// font faces, atlas pages), written from its published definition, "final version 4", with its
// default secret 0xa0761d6478bd642f, 0xe7037ed1a0b428db, 0x8ebc6af09c88c6e3, 0x589965cc75374cc3.
//
// Pure; any thread. The value is part of stored stamps and must never change.
#pragma once
#include "lib/base.h"

u64 wyhash(const void* data, u64 len, u64 seed);
