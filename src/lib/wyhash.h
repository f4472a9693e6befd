// wyhash: the 64-bit hash of byte ranges whose result the program keeps or compares (system font
// identity, cook cache blocks).
//
// This is wyhash "final version 4" with its published default secrets, on the 128-bit multiply
// that folds both product halves (the reference's default mode). Bytes are read little-endian, so
// results are the same on every machine; the empty range is valid. Pure; any thread.
#pragma once
#include "lib/base.h"

u64 wyhash(const void* data, u64 len, u64 seed);
