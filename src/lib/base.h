// Base types and small helpers included by every module of the engine and the game.
//
// Rules: this header includes only <stdint.h> and <stddef.h>; anything larger lives in its
// own module. Integers have explicit widths; b32 is a 32-bit boolean (0 false, else true).
#pragma once
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;
typedef float f32;
typedef double f64;
typedef u32 b32;

#define KX_ARRAY_COUNT(a) (sizeof(a) / sizeof((a)[0]))
#define KX_KB(n) ((u64)(n) << 10)
#define KX_MB(n) ((u64)(n) << 20)
#define KX_GB(n) ((u64)(n) << 30)

#define KX_MIN(a, b) ((a) < (b) ? (a) : (b))
#define KX_MAX(a, b) ((a) > (b) ? (a) : (b))

// Stops the process on the spot; every fatal assertion ends here after its log line.
#define KX_TRAP() __builtin_trap()
