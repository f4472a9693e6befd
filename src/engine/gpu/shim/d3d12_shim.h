// The Direct3D 12 / DXGI stand-in: the interfaces, records and constants the GPU layer uses, with
// their names and numeric values, implemented over host memory.
//
// What it does:
// - Objects are reference counted (AddRef/Release) and methods return HRESULTs. QueryInterface
//   answers the interfaces an object implements.
// - Resources live in host memory: buffers as bytes, textures as one byte block per subresource.
//   Map returns the pointer. A clear is written when the texels are read (d3d12_shim_filled_bytes).
// - Adapters come from a scripted list; by default one hardware adapter that is not NVIDIA's.
// - Calls that break the API's rules (limits, descriptors outside their heap) are not refused
//   silently: each adds a line to the error log, which tests read and expect empty.
//
// Rules for callers:
// - The device's tables take a lock, so objects may be created from several threads; one command
//   list is recorded by one thread at a time.
// - Test knobs (d3d12_shim_*) are set while no other thread uses the stand-in;
//   d3d12_shim_reset puts every knob back to its default.
#pragma once
#include "lib/base.h"

typedef i32 HRESULT;
typedef void* HANDLE;
typedef u64 HWND;  // the window's id; 0 is none

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = (HRESULT)0x80004005u;
constexpr HRESULT E_NOINTERFACE = (HRESULT)0x80004002u;
constexpr HRESULT E_INVALIDARG = (HRESULT)0x80070057u;
constexpr HRESULT E_OUTOFMEMORY = (HRESULT)0x8007000Eu;
constexpr HRESULT DXGI_ERROR_INVALID_CALL = (HRESULT)0x887A0001u;
constexpr HRESULT DXGI_ERROR_NOT_FOUND = (HRESULT)0x887A0002u;
constexpr HRESULT DXGI_ERROR_UNSUPPORTED = (HRESULT)0x887A0004u;
constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = (HRESULT)0x887A0005u;
constexpr HRESULT DXGI_ERROR_DEVICE_HUNG = (HRESULT)0x887A0006u;
constexpr HRESULT DXGI_ERROR_DEVICE_RESET = (HRESULT)0x887A0007u;
constexpr HRESULT DXGI_ERROR_DRIVER_INTERNAL_ERROR = (HRESULT)0x887A0020u;

struct GUID {
    u32 Data1;
    u16 Data2, Data3;
    u8 Data4[8];
};
typedef const GUID& REFIID;
typedef const GUID& REFGUID;

extern const GUID IID_IUnknown;
extern const GUID IID_IDXGIFactory4;
extern const GUID IID_IDXGIFactory6;
extern const GUID IID_IDXGIAdapter1;
extern const GUID IID_IDXGIDevice;
extern const GUID IID_IDXGISwapChain1;
extern const GUID IID_IDXGISwapChain3;
extern const GUID IID_IDXGIOutput;
extern const GUID IID_ID3D12Device;
extern const GUID IID_ID3D12Device3;
extern const GUID IID_ID3D12CommandQueue;
extern const GUID IID_ID3D12CommandAllocator;
extern const GUID IID_ID3D12GraphicsCommandList;
extern const GUID IID_ID3D12GraphicsCommandList1;
extern const GUID IID_ID3D12Fence;
extern const GUID IID_ID3D12DescriptorHeap;
extern const GUID IID_ID3D12Resource;
extern const GUID IID_ID3D12QueryHeap;
extern const GUID IID_ID3D12CommandSignature;
extern const GUID IID_ID3D12Heap;
extern const GUID IID_ID3DBlob;
extern const GUID IID_ID3D12RootSignature;
extern const GUID IID_ID3D12PipelineState;

// ---------------------------------------------------------------------------------------------
// Constants

enum DXGI_FORMAT : u32 {
    DXGI_FORMAT_UNKNOWN = 0,
    DXGI_FORMAT_R32G32B32A32_FLOAT = 2,
    DXGI_FORMAT_R32G32B32_FLOAT = 6,
    DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
    DXGI_FORMAT_R16G16B16A16_UNORM = 11,
    DXGI_FORMAT_R32G32_FLOAT = 16,
    DXGI_FORMAT_R32G8X24_TYPELESS = 19,
    DXGI_FORMAT_D32_FLOAT_S8X24_UINT = 20,
    DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS = 21,
    DXGI_FORMAT_R10G10B10A2_UNORM = 24,
    DXGI_FORMAT_R11G11B10_FLOAT = 26,
    DXGI_FORMAT_R8G8B8A8_UNORM = 28,
    DXGI_FORMAT_R8G8B8A8_UNORM_SRGB = 29,
    DXGI_FORMAT_R8G8B8A8_UINT = 30,
    DXGI_FORMAT_R16G16_FLOAT = 34,
    DXGI_FORMAT_R32_TYPELESS = 39,
    DXGI_FORMAT_D32_FLOAT = 40,
    DXGI_FORMAT_R32_FLOAT = 41,
    DXGI_FORMAT_R32_UINT = 42,
    DXGI_FORMAT_R24G8_TYPELESS = 44,
    DXGI_FORMAT_D24_UNORM_S8_UINT = 45,
    DXGI_FORMAT_R24_UNORM_X8_TYPELESS = 46,
    DXGI_FORMAT_R8G8_UNORM = 49,
    DXGI_FORMAT_R16_TYPELESS = 53,
    DXGI_FORMAT_R16_FLOAT = 54,
    DXGI_FORMAT_D16_UNORM = 55,
    DXGI_FORMAT_R16_UNORM = 56,
    DXGI_FORMAT_R16_UINT = 57,
    DXGI_FORMAT_R8_UNORM = 61,
    DXGI_FORMAT_BC1_UNORM = 71,
    DXGI_FORMAT_BC1_UNORM_SRGB = 72,
    DXGI_FORMAT_BC2_UNORM = 74,
    DXGI_FORMAT_BC2_UNORM_SRGB = 75,
    DXGI_FORMAT_BC3_UNORM = 77,
    DXGI_FORMAT_BC3_UNORM_SRGB = 78,
    DXGI_FORMAT_BC4_UNORM = 80,
    DXGI_FORMAT_BC5_UNORM = 83,
    DXGI_FORMAT_BC5_SNORM = 84,
    DXGI_FORMAT_BC6H_UF16 = 95,
    DXGI_FORMAT_B8G8R8A8_UNORM = 87,
    DXGI_FORMAT_BC7_UNORM = 98,
    DXGI_FORMAT_BC7_UNORM_SRGB = 99,
};

// Pipeline state values: the fixed-function and root-signature enumerations the pipelines use.
enum : u32 {
    D3D12_SHADER_VISIBILITY_ALL = 0,
    D3D12_SHADER_VISIBILITY_VERTEX = 1,
    D3D12_SHADER_VISIBILITY_PIXEL = 5,
    D3D12_COMPARISON_FUNC_NEVER = 1,
    D3D12_COMPARISON_FUNC_LESS = 2,
    D3D12_COMPARISON_FUNC_EQUAL = 3,
    D3D12_COMPARISON_FUNC_LESS_EQUAL = 4,
    D3D12_COMPARISON_FUNC_GREATER = 5,
    D3D12_COMPARISON_FUNC_NOT_EQUAL = 6,
    D3D12_COMPARISON_FUNC_GREATER_EQUAL = 7,
    D3D12_COMPARISON_FUNC_ALWAYS = 8,
    D3D12_CULL_MODE_NONE = 1,
    D3D12_CULL_MODE_FRONT = 2,
    D3D12_CULL_MODE_BACK = 3,
    D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT = 1,
    D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE = 2,
    D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE = 3,
    D3D_PRIMITIVE_TOPOLOGY_POINTLIST = 1,
    D3D_PRIMITIVE_TOPOLOGY_LINELIST = 2,
    D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
    D3D12_BLEND_ZERO = 1,
    D3D12_BLEND_ONE = 2,
    D3D12_BLEND_SRC_COLOR = 3,
    D3D12_BLEND_INV_SRC_COLOR = 4,
    D3D12_BLEND_SRC_ALPHA = 5,
    D3D12_BLEND_INV_SRC_ALPHA = 6,
    D3D12_BLEND_DEST_ALPHA = 7,
    D3D12_BLEND_INV_DEST_ALPHA = 8,
    D3D12_BLEND_DEST_COLOR = 9,
    D3D12_BLEND_INV_DEST_COLOR = 10,
    D3D12_BLEND_OP_ADD = 1,
    D3D12_BLEND_OP_SUBTRACT = 2,
    D3D12_BLEND_OP_REV_SUBTRACT = 3,
    D3D12_LOGIC_OP_NOOP = 4,
    D3D12_COLOR_WRITE_ENABLE_ALL = 15,
    D3D12_FILTER_MIN_MAG_MIP_POINT = 0,
    D3D12_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
    D3D12_FILTER_ANISOTROPIC = 0x55,
    D3D12_FILTER_COMPARISON_MIN_MAG_LINEAR_MIP_POINT = 0x94,
    D3D12_TEXTURE_ADDRESS_MODE_WRAP = 1,
    D3D12_TEXTURE_ADDRESS_MODE_CLAMP = 3,
    D3D12_STATIC_BORDER_COLOR_OPAQUE_BLACK = 1,
};

enum : u32 {
    DXGI_GPU_PREFERENCE_UNSPECIFIED = 0,
    DXGI_GPU_PREFERENCE_MINIMUM_POWER = 1,
    DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE = 2,
    DXGI_ADAPTER_FLAG_NONE = 0,
    DXGI_ADAPTER_FLAG_REMOTE = 1,
    DXGI_ADAPTER_FLAG_SOFTWARE = 2,
    DXGI_USAGE_RENDER_TARGET_OUTPUT = 0x20,
    DXGI_SCALING_STRETCH = 0,
    DXGI_SWAP_EFFECT_FLIP_DISCARD = 4,
    DXGI_ALPHA_MODE_UNSPECIFIED = 0,
    DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING = 2048,
    DXGI_PRESENT_ALLOW_TEARING = 0x200,
};

enum D3D_FEATURE_LEVEL : u32 { D3D_FEATURE_LEVEL_11_0 = 0xb000, D3D_FEATURE_LEVEL_12_0 = 0xc000 };

enum D3D12_FEATURE : u32 {
    D3D12_FEATURE_D3D12_OPTIONS = 0,
    D3D12_FEATURE_ARCHITECTURE = 1,
    D3D12_FEATURE_EXISTING_HEAPS = 22,
};

enum D3D12_COMMAND_LIST_TYPE : u32 {
    D3D12_COMMAND_LIST_TYPE_DIRECT = 0,
    D3D12_COMMAND_LIST_TYPE_BUNDLE = 1,
    D3D12_COMMAND_LIST_TYPE_COMPUTE = 2,
    D3D12_COMMAND_LIST_TYPE_COPY = 3,
};

enum D3D12_DESCRIPTOR_HEAP_TYPE : u32 {
    D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV = 0,
    D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER = 1,
    D3D12_DESCRIPTOR_HEAP_TYPE_RTV = 2,
    D3D12_DESCRIPTOR_HEAP_TYPE_DSV = 3,
};
enum : u32 { D3D12_DESCRIPTOR_HEAP_FLAG_NONE = 0, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE = 1 };

enum D3D12_HEAP_TYPE : u32 {
    D3D12_HEAP_TYPE_DEFAULT = 1,
    D3D12_HEAP_TYPE_UPLOAD = 2,
    D3D12_HEAP_TYPE_READBACK = 3,
};
enum : u32 {
    D3D12_HEAP_FLAG_NONE = 0,
    D3D12_HEAP_FLAG_SHARED = 0x1,
    D3D12_HEAP_FLAG_DENY_BUFFERS = 0x4,
    D3D12_HEAP_FLAG_SHARED_CROSS_ADAPTER = 0x20,
    D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES = 0x40,
    D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES = 0x80,
    D3D12_HEAP_FLAG_ALLOW_ONLY_BUFFERS = 0xc0,
    D3D12_HEAP_FLAG_CREATE_NOT_ZEROED = 0x1000,
};

enum D3D12_RESOURCE_DIMENSION : u32 {
    D3D12_RESOURCE_DIMENSION_UNKNOWN = 0,
    D3D12_RESOURCE_DIMENSION_BUFFER = 1,
    D3D12_RESOURCE_DIMENSION_TEXTURE1D = 2,
    D3D12_RESOURCE_DIMENSION_TEXTURE2D = 3,
    D3D12_RESOURCE_DIMENSION_TEXTURE3D = 4,
};
enum : u32 {
    D3D12_TEXTURE_LAYOUT_UNKNOWN = 0,
    D3D12_TEXTURE_LAYOUT_ROW_MAJOR = 1,
    D3D12_RESOURCE_FLAG_NONE = 0,
    D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET = 0x1,
    D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL = 0x2,
    D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS = 0x4,
    D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE = 0x8,
    D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER = 0x10,
    D3D12_TILE_RANGE_FLAG_NONE = 0,
    D3D12_TILE_MAPPING_FLAG_NONE = 0,
    D3D12_TILED_RESOURCE_TILE_SIZE_IN_BYTES = 65536,
    D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT = 512,
};

// Virtual memory calls of the placeholder API.
enum : u32 {
    MEM_PRESERVE_PLACEHOLDER = 0x2,
    MEM_COMMIT = 0x1000,
    MEM_RESERVE = 0x2000,
    MEM_REPLACE_PLACEHOLDER = 0x4000,
    MEM_RELEASE = 0x8000,
    MEM_RESERVE_PLACEHOLDER = 0x40000,
    PAGE_NOACCESS = 0x1,
    PAGE_READWRITE = 0x4,
};

enum D3D12_RESOURCE_STATES : u32 {
    D3D12_RESOURCE_STATE_COMMON = 0,
    D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER = 0x1,
    D3D12_RESOURCE_STATE_INDEX_BUFFER = 0x2,
    D3D12_RESOURCE_STATE_RENDER_TARGET = 0x4,
    D3D12_RESOURCE_STATE_UNORDERED_ACCESS = 0x8,
    D3D12_RESOURCE_STATE_DEPTH_WRITE = 0x10,
    D3D12_RESOURCE_STATE_DEPTH_READ = 0x20,
    D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE = 0x40,
    D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE = 0x80,
    D3D12_RESOURCE_STATE_INDIRECT_ARGUMENT = 0x200,
    D3D12_RESOURCE_STATE_COPY_DEST = 0x400,
    D3D12_RESOURCE_STATE_COPY_SOURCE = 0x800,
    D3D12_RESOURCE_STATE_RESOLVE_DEST = 0x1000,
    D3D12_RESOURCE_STATE_RESOLVE_SOURCE = 0x2000,
    D3D12_RESOURCE_STATE_GENERIC_READ = 0xAC3,
    D3D12_RESOURCE_STATE_PRESENT = 0,
};

enum : u32 {
    D3D12_FENCE_FLAG_NONE = 0,
    D3D12_COMMAND_QUEUE_FLAG_NONE = 0,
    D3D12_COMMAND_QUEUE_PRIORITY_NORMAL = 0,
    D3D12_QUERY_HEAP_TYPE_TIMESTAMP = 1,
    D3D12_RTV_DIMENSION_TEXTURE2D = 4,
    D3D12_RTV_DIMENSION_TEXTURE2DMS = 6,
    D3D12_DSV_DIMENSION_TEXTURE2D = 3,
    D3D12_DSV_DIMENSION_TEXTURE2DMS = 4,
    D3D12_DSV_FLAG_NONE = 0,
    D3D12_DSV_FLAG_READ_ONLY_DEPTH = 1,
    D3D12_CLEAR_FLAG_DEPTH = 1,
    D3D12_CLEAR_FLAG_STENCIL = 2,
    D3D12_INDIRECT_ARGUMENT_TYPE_DRAW = 0,
    D3D12_INDIRECT_ARGUMENT_TYPE_DRAW_INDEXED = 1,
    D3D12_INDIRECT_ARGUMENT_TYPE_DISPATCH = 2,
    D3D12_RESOURCE_BINDING_TIER_1 = 1,
    D3D12_RESOURCE_BINDING_TIER_2 = 2,
    D3D12_RESOURCE_BINDING_TIER_3 = 3,
    D3D12_TILED_RESOURCES_TIER_NOT_SUPPORTED = 0,
    D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION = 16384,
    D3D12_REQ_TEXTURE2D_ARRAY_AXIS_DIMENSION = 2048,
    D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT = 65536,
    D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT = 4096,
    D3D12_SMALL_RESOURCE_MAX_BYTES = 65536,
    D3D12_RESOURCE_BARRIER_TYPE_TRANSITION = 0,
    D3D12_RESOURCE_BARRIER_TYPE_ALIASING = 1,
    D3D12_RESOURCE_BARRIER_TYPE_UAV = 2,
    D3D12_RESOURCE_BARRIER_FLAG_NONE = 0,
    D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES = 0xffffffff,
    D3D12_QUERY_TYPE_TIMESTAMP = 5,
    WAIT_OBJECT_0 = 0,
    WAIT_TIMEOUT = 0x102,
    WAIT_FAILED = 0xFFFFFFFF,
    INFINITE = 0xFFFFFFFF,
};

// ---------------------------------------------------------------------------------------------
// Records

struct LUID {
    u32 LowPart;
    i32 HighPart;
};

struct DXGI_ADAPTER_DESC1 {
    u16 Description[128];  // UTF-16, NUL-terminated
    u32 VendorId;
    u32 DeviceId;
    u32 SubSysId;
    u32 Revision;
    u64 DedicatedVideoMemory;
    u64 DedicatedSystemMemory;
    u64 SharedSystemMemory;
    LUID AdapterLuid;
    u32 Flags;  // DXGI_ADAPTER_FLAG_*
};

struct DXGI_SAMPLE_DESC {
    u32 Count;
    u32 Quality;
};

struct DXGI_SWAP_CHAIN_DESC1 {
    u32 Width;
    u32 Height;
    DXGI_FORMAT Format;
    i32 Stereo;
    DXGI_SAMPLE_DESC SampleDesc;
    u32 BufferUsage;
    u32 BufferCount;
    u32 Scaling;
    u32 SwapEffect;
    u32 AlphaMode;
    u32 Flags;
};

struct D3D12_FEATURE_DATA_D3D12_OPTIONS {
    i32 DoublePrecisionFloatShaderOps;
    i32 OutputMergerLogicOp;
    u32 MinPrecisionSupport;
    u32 TiledResourcesTier;
    u32 ResourceBindingTier;
    i32 PSSpecifiedStencilRefSupported;
    i32 TypedUAVLoadAdditionalFormats;
    i32 ROVsSupported;
    u32 ConservativeRasterizationTier;
    u32 MaxGPUVirtualAddressBitsPerResource;
    i32 StandardSwizzle64KBSupported;
    u32 CrossNodeSharingTier;
    i32 CrossAdapterRowMajorTextureSupported;
    i32 VPAndRTArrayIndexFromAnyShaderFeedingRasterizerSupportedWithoutGSEmulation;
    u32 ResourceHeapTier;
};

struct D3D12_FEATURE_DATA_ARCHITECTURE {
    u32 NodeIndex;
    i32 TileBasedRenderer;
    i32 UMA;
    i32 CacheCoherentUMA;
};

struct D3D12_FEATURE_DATA_EXISTING_HEAPS {
    i32 Supported;
};

struct D3D12_COMMAND_QUEUE_DESC {
    D3D12_COMMAND_LIST_TYPE Type;
    i32 Priority;
    u32 Flags;
    u32 NodeMask;
};

struct D3D12_DESCRIPTOR_HEAP_DESC {
    D3D12_DESCRIPTOR_HEAP_TYPE Type;
    u32 NumDescriptors;
    u32 Flags;
    u32 NodeMask;
};

struct D3D12_CPU_DESCRIPTOR_HANDLE {
    u64 ptr;
};
struct D3D12_GPU_DESCRIPTOR_HANDLE {
    u64 ptr;
};

struct D3D12_HEAP_PROPERTIES {
    D3D12_HEAP_TYPE Type;
    u32 CPUPageProperty;
    u32 MemoryPoolPreference;
    u32 CreationNodeMask;
    u32 VisibleNodeMask;
};

struct D3D12_RESOURCE_DESC {
    D3D12_RESOURCE_DIMENSION Dimension;
    u64 Alignment;
    u64 Width;
    u32 Height;
    u16 DepthOrArraySize;
    u16 MipLevels;
    DXGI_FORMAT Format;
    DXGI_SAMPLE_DESC SampleDesc;
    u32 Layout;
    u32 Flags;
};

struct D3D12_DEPTH_STENCIL_VALUE {
    f32 Depth;
    u8 Stencil;
};
struct D3D12_CLEAR_VALUE {
    DXGI_FORMAT Format;
    union {
        f32 Color[4];
        D3D12_DEPTH_STENCIL_VALUE DepthStencil;
    };
};

struct D3D12_HEAP_DESC {
    u64 SizeInBytes;
    D3D12_HEAP_PROPERTIES Properties;
    u64 Alignment;
    u32 Flags;
};

struct D3D12_TILED_RESOURCE_COORDINATE {
    u32 X, Y, Z;
    u32 Subresource;
};

struct D3D12_TILE_REGION_SIZE {
    u32 NumTiles;
    i32 UseBox;
    u32 Width;
    u16 Height;
    u16 Depth;
};

struct D3D12_RESOURCE_ALLOCATION_INFO {
    u64 SizeInBytes;
    u64 Alignment;
};

struct D3D12_VERTEX_BUFFER_VIEW {
    u64 BufferLocation;
    u32 SizeInBytes;
    u32 StrideInBytes;
};

struct D3D12_INDEX_BUFFER_VIEW {
    u64 BufferLocation;
    u32 SizeInBytes;
    DXGI_FORMAT Format;
};

struct D3D12_RANGE {
    u64 Begin;
    u64 End;
};

struct D3D12_RENDER_TARGET_VIEW_DESC {
    DXGI_FORMAT Format;
    u32 ViewDimension;
    u32 MipSlice;
    u32 PlaneSlice;
};

struct D3D12_DEPTH_STENCIL_VIEW_DESC {
    DXGI_FORMAT Format;
    u32 ViewDimension;
    u32 Flags;
    u32 MipSlice;
};

enum : u32 {
    D3D12_SRV_DIMENSION_TEXTURE2D = 4,
    D3D12_SRV_DIMENSION_TEXTURE2DARRAY = 5,
    D3D12_SRV_DIMENSION_TEXTURE2DMS = 6,
    D3D12_SRV_DIMENSION_TEXTURE3D = 8,
    D3D12_SRV_DIMENSION_TEXTURECUBE = 9,
    D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING = 0x1688,
    D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX = 0,
    D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT = 1,
    D3D12_TEXTURE_DATA_PITCH_ALIGNMENT = 256,
};

// One view description for every dimension: 2D uses MostDetailedMip, MipLevels, PlaneSlice and
// ResourceMinLODClamp; arrays add FirstArraySlice and ArraySize.
struct D3D12_SHADER_RESOURCE_VIEW_DESC {
    DXGI_FORMAT Format;
    u32 ViewDimension;
    u32 Shader4ComponentMapping;
    u32 MostDetailedMip;
    u32 MipLevels;
    u32 FirstArraySlice;
    u32 ArraySize;
    u32 PlaneSlice;
    f32 ResourceMinLODClamp;
};

enum : u32 {
    D3D12_UAV_DIMENSION_TEXTURE2D = 4,
    D3D12_UAV_DIMENSION_TEXTURE2DARRAY = 5,
    D3D12_UAV_DIMENSION_TEXTURE3D = 8,
};

// One view description for every dimension: arrays use FirstSlice and SliceCount for array slices,
// 3D textures for W slices (SliceCount 0xFFFFFFFF: all).
struct D3D12_UNORDERED_ACCESS_VIEW_DESC {
    DXGI_FORMAT Format;
    u32 ViewDimension;
    u32 MipSlice;
    u32 FirstSlice;
    u32 SliceCount;
    u32 PlaneSlice;
};

struct D3D12_SUBRESOURCE_FOOTPRINT {
    DXGI_FORMAT Format;
    u32 Width;
    u32 Height;
    u32 Depth;
    u32 RowPitch;
};

struct D3D12_PLACED_SUBRESOURCE_FOOTPRINT {
    u64 Offset;
    D3D12_SUBRESOURCE_FOOTPRINT Footprint;
};

struct ID3D12Resource;

struct D3D12_TEXTURE_COPY_LOCATION {
    ID3D12Resource* pResource;
    u32 Type;
    union {
        D3D12_PLACED_SUBRESOURCE_FOOTPRINT PlacedFootprint;
        u32 SubresourceIndex;
    };
};

struct D3D12_BOX {
    u32 left, top, front;
    u32 right, bottom, back;
};

struct D3D12_VIEWPORT {
    f32 TopLeftX, TopLeftY, Width, Height, MinDepth, MaxDepth;
};
struct D3D12_RECT {
    i32 left, top, right, bottom;
};

struct D3D12_QUERY_HEAP_DESC {
    u32 Type;
    u32 Count;
    u32 NodeMask;
};

struct D3D12_INDIRECT_ARGUMENT_DESC {
    u32 Type;
    u32 pad_[4];
};

struct D3D12_COMMAND_SIGNATURE_DESC {
    u32 ByteStride;
    u32 NumArgumentDescs;
    const D3D12_INDIRECT_ARGUMENT_DESC* pArgumentDescs;
    u32 NodeMask;
};

struct ID3D12Resource;

struct D3D12_RESOURCE_TRANSITION_BARRIER {
    ID3D12Resource* pResource;
    u32 Subresource;
    u32 StateBefore;
    u32 StateAfter;
};
struct D3D12_RESOURCE_ALIASING_BARRIER {
    ID3D12Resource* pResourceBefore;
    ID3D12Resource* pResourceAfter;
};
struct D3D12_RESOURCE_UAV_BARRIER {
    ID3D12Resource* pResource;
};
struct D3D12_RESOURCE_BARRIER {
    u32 Type;
    u32 Flags;
    union {
        D3D12_RESOURCE_TRANSITION_BARRIER Transition;
        D3D12_RESOURCE_ALIASING_BARRIER Aliasing;
        D3D12_RESOURCE_UAV_BARRIER UAV;
    };
};
static_assert(sizeof(D3D12_RESOURCE_BARRIER) == 32, "a resource barrier is 32 bytes");

struct DXGI_FRAME_STATISTICS {
    u32 PresentCount;
    u32 PresentRefreshCount;
    u32 SyncRefreshCount;
    i64 SyncQPCTime;
    i64 SyncGPUTime;
};

// Root signatures and pipeline states.
enum : u32 {
    D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE = 0,
    D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS = 1,
    D3D12_ROOT_PARAMETER_TYPE_CBV = 2,
    D3D12_ROOT_PARAMETER_TYPE_SRV = 3,
    D3D12_ROOT_PARAMETER_TYPE_UAV = 4,
    D3D12_DESCRIPTOR_RANGE_TYPE_SRV = 0,
    D3D12_DESCRIPTOR_RANGE_TYPE_UAV = 1,
    D3D12_DESCRIPTOR_RANGE_TYPE_CBV = 2,
    D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER = 3,
    D3D_ROOT_SIGNATURE_VERSION_1_0 = 1,
    D3D12_ROOT_SIGNATURE_FLAG_NONE = 0,
    D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT = 1,
    D3D12_MAX_ROOT_COST = 64,  // DWORDs: a table costs 1, a root descriptor 2, a constant 1 each
    D3D12_FILL_MODE_WIREFRAME = 2,
    D3D12_FILL_MODE_SOLID = 3,
    D3D12_DEPTH_WRITE_MASK_ZERO = 0,
    D3D12_DEPTH_WRITE_MASK_ALL = 1,
    D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA = 0,
    D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_DISABLED = 0,
    D3D12_CONSERVATIVE_RASTERIZATION_MODE_OFF = 0,
    D3D12_PIPELINE_STATE_FLAG_NONE = 0,
};
constexpr HRESULT D3D12_ERROR_DRIVER_VERSION_MISMATCH = (HRESULT)0x887E0003u;
constexpr HRESULT D3D12_ERROR_ADAPTER_NOT_FOUND = (HRESULT)0x887E0001u;

struct D3D12_DESCRIPTOR_RANGE {
    u32 RangeType;
    u32 NumDescriptors;
    u32 BaseShaderRegister;
    u32 RegisterSpace;
    u32 OffsetInDescriptorsFromTableStart;
};
struct D3D12_ROOT_DESCRIPTOR_TABLE {
    u32 NumDescriptorRanges;
    const D3D12_DESCRIPTOR_RANGE* pDescriptorRanges;
};
struct D3D12_ROOT_CONSTANTS {
    u32 ShaderRegister;
    u32 RegisterSpace;
    u32 Num32BitValues;
};
struct D3D12_ROOT_DESCRIPTOR {
    u32 ShaderRegister;
    u32 RegisterSpace;
};
struct D3D12_ROOT_PARAMETER {
    u32 ParameterType;
    union {
        D3D12_ROOT_DESCRIPTOR_TABLE DescriptorTable;
        D3D12_ROOT_CONSTANTS Constants;
        D3D12_ROOT_DESCRIPTOR Descriptor;
    };
    u32 ShaderVisibility;
};
struct D3D12_STATIC_SAMPLER_DESC {
    u32 Filter;
    u32 AddressU, AddressV, AddressW;
    f32 MipLODBias;
    u32 MaxAnisotropy;
    u32 ComparisonFunc;
    u32 BorderColor;
    f32 MinLOD, MaxLOD;
    u32 ShaderRegister;
    u32 RegisterSpace;
    u32 ShaderVisibility;
};
struct D3D12_ROOT_SIGNATURE_DESC {
    u32 NumParameters;
    const D3D12_ROOT_PARAMETER* pParameters;
    u32 NumStaticSamplers;
    const D3D12_STATIC_SAMPLER_DESC* pStaticSamplers;
    u32 Flags;
};

struct D3D12_SHADER_BYTECODE {
    const void* pShaderBytecode;
    u64 BytecodeLength;
};
struct D3D12_RENDER_TARGET_BLEND_DESC {
    i32 BlendEnable;
    i32 LogicOpEnable;
    u32 SrcBlend, DestBlend, BlendOp;
    u32 SrcBlendAlpha, DestBlendAlpha, BlendOpAlpha;
    u32 LogicOp;
    u8 RenderTargetWriteMask;
};
struct D3D12_BLEND_DESC {
    i32 AlphaToCoverageEnable;
    i32 IndependentBlendEnable;
    D3D12_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};
struct D3D12_RASTERIZER_DESC {
    u32 FillMode;
    u32 CullMode;
    i32 FrontCounterClockwise;
    i32 DepthBias;
    f32 DepthBiasClamp;
    f32 SlopeScaledDepthBias;
    i32 DepthClipEnable;
    i32 MultisampleEnable;
    i32 AntialiasedLineEnable;
    u32 ForcedSampleCount;
    u32 ConservativeRaster;
};
struct D3D12_DEPTH_STENCILOP_DESC {
    u32 StencilFailOp;
    u32 StencilDepthFailOp;
    u32 StencilPassOp;
    u32 StencilFunc;
};
struct D3D12_DEPTH_STENCIL_DESC {
    i32 DepthEnable;
    u32 DepthWriteMask;
    u32 DepthFunc;
    i32 StencilEnable;
    u8 StencilReadMask;
    u8 StencilWriteMask;
    D3D12_DEPTH_STENCILOP_DESC FrontFace;
    D3D12_DEPTH_STENCILOP_DESC BackFace;
};
struct D3D12_INPUT_ELEMENT_DESC {
    const char* SemanticName;
    u32 SemanticIndex;
    DXGI_FORMAT Format;
    u32 InputSlot;
    u32 AlignedByteOffset;
    u32 InputSlotClass;
    u32 InstanceDataStepRate;
};
struct D3D12_INPUT_LAYOUT_DESC {
    const D3D12_INPUT_ELEMENT_DESC* pInputElementDescs;
    u32 NumElements;
};
struct D3D12_CACHED_PIPELINE_STATE {
    const void* pCachedBlob;
    u64 CachedBlobSizeInBytes;
};
struct ID3D12RootSignature;
// The stand-in has no geometry, hull or domain stages and no stream output: those members are absent.
struct D3D12_GRAPHICS_PIPELINE_STATE_DESC {
    ID3D12RootSignature* pRootSignature;
    D3D12_SHADER_BYTECODE VS;
    D3D12_SHADER_BYTECODE PS;
    D3D12_BLEND_DESC BlendState;
    u32 SampleMask;
    D3D12_RASTERIZER_DESC RasterizerState;
    D3D12_DEPTH_STENCIL_DESC DepthStencilState;
    D3D12_INPUT_LAYOUT_DESC InputLayout;
    u32 IBStripCutValue;
    u32 PrimitiveTopologyType;
    u32 NumRenderTargets;
    DXGI_FORMAT RTVFormats[8];
    DXGI_FORMAT DSVFormat;
    DXGI_SAMPLE_DESC SampleDesc;
    u32 NodeMask;
    D3D12_CACHED_PIPELINE_STATE CachedPSO;
    u32 Flags;
};
struct D3D12_COMPUTE_PIPELINE_STATE_DESC {
    ID3D12RootSignature* pRootSignature;
    D3D12_SHADER_BYTECODE CS;
    u32 NodeMask;
    D3D12_CACHED_PIPELINE_STATE CachedPSO;
    u32 Flags;
};

// ---------------------------------------------------------------------------------------------
// Interfaces

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** out) = 0;
    virtual u32 AddRef() = 0;
    virtual u32 Release() = 0;
};

struct ID3D12Resource;
struct ID3D12CommandAllocator;
struct ID3D12Fence;

struct IDXGIAdapter1 : IUnknown {
    virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* out) = 0;
    // With IID_IDXGIDevice: the user-mode driver version in *umd_version.
    virtual HRESULT CheckInterfaceSupport(REFGUID iface, i64* umd_version) = 0;
};

// The display a swap chain shows on. The stand-in has one, refreshing at 60 Hz.
struct IDXGIOutput : IUnknown {
    // Returns at the display's next vertical blank.
    virtual HRESULT WaitForVBlank() = 0;
};

struct IDXGISwapChain1 : IUnknown {
    virtual HRESULT GetBuffer(u32 buffer, REFIID riid, void** out) = 0;
    virtual HRESULT GetContainingOutput(IDXGIOutput** out) = 0;
    virtual HRESULT Present(u32 sync_interval, u32 flags) = 0;
    virtual HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* out) = 0;
    virtual HRESULT GetFrameStatistics(DXGI_FRAME_STATISTICS* out) = 0;
    // All references to the buffers must have been released.
    virtual HRESULT ResizeBuffers(u32 count, u32 width, u32 height, DXGI_FORMAT format, u32 flags) = 0;
};

struct IDXGISwapChain3 : IDXGISwapChain1 {
    virtual u32 GetCurrentBackBufferIndex() = 0;
};

struct IDXGIFactory4 : IUnknown {
    virtual HRESULT EnumAdapters1(u32 index, IDXGIAdapter1** out) = 0;
    virtual HRESULT CreateSwapChainForHwnd(IUnknown* queue, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                                           const void* fullscreen_desc, IUnknown* restrict_output,
                                           IDXGISwapChain1** out) = 0;
};

struct IDXGIFactory6 : IDXGIFactory4 {
    virtual HRESULT EnumAdapterByGpuPreference(u32 index, u32 preference, REFIID riid, void** out) = 0;
};

struct ID3D12Pageable : IUnknown {};

struct ID3D12Resource : ID3D12Pageable {
    virtual HRESULT Map(u32 subresource, const D3D12_RANGE* read_range, void** data) = 0;
    virtual void Unmap(u32 subresource, const D3D12_RANGE* written_range) = 0;
    virtual u64 GetGPUVirtualAddress() = 0;
    virtual D3D12_RESOURCE_DESC GetDesc() = 0;
};

struct ID3D12CommandAllocator : ID3D12Pageable {
    virtual HRESULT Reset() = 0;
};

struct ID3D12Fence : ID3D12Pageable {
    virtual u64 GetCompletedValue() = 0;
    virtual HRESULT SetEventOnCompletion(u64 value, HANDLE event) = 0;
    virtual HRESULT Signal(u64 value) = 0;
};

struct ID3D12DescriptorHeap : ID3D12Pageable {
    virtual D3D12_DESCRIPTOR_HEAP_DESC GetDesc() = 0;
    virtual D3D12_CPU_DESCRIPTOR_HANDLE GetCPUDescriptorHandleForHeapStart() = 0;
    virtual D3D12_GPU_DESCRIPTOR_HANDLE GetGPUDescriptorHandleForHeapStart() = 0;
};

struct ID3D12QueryHeap : ID3D12Pageable {};

struct ID3D12Heap : ID3D12Pageable {
    virtual D3D12_HEAP_DESC GetDesc() = 0;
};
struct ID3D12DescriptorHeap;
struct ID3D12CommandSignature : ID3D12Pageable {};

struct ID3DBlob : IUnknown {
    virtual void* GetBufferPointer() = 0;
    virtual u64 GetBufferSize() = 0;
};
struct ID3D12RootSignature : ID3D12Pageable {};
struct ID3D12PipelineState : ID3D12Pageable {
    virtual HRESULT GetCachedBlob(ID3DBlob** out) = 0;
};

struct ID3D12CommandList : IUnknown {
    virtual D3D12_COMMAND_LIST_TYPE GetType() = 0;
};

struct ID3D12GraphicsCommandList : ID3D12CommandList {
    virtual HRESULT Close() = 0;
    virtual HRESULT Reset(ID3D12CommandAllocator* allocator, IUnknown* initial_state) = 0;
    virtual void ResourceBarrier(u32 count, const D3D12_RESOURCE_BARRIER* barriers) = 0;
    virtual void EndQuery(ID3D12QueryHeap* heap, u32 type, u32 index) = 0;
    virtual void ResolveQueryData(ID3D12QueryHeap* heap, u32 type, u32 start, u32 count, ID3D12Resource* dest,
                                  u64 dest_offset) = 0;
    virtual void SetDescriptorHeaps(u32 count, ID3D12DescriptorHeap* const* heaps) = 0;
    virtual void CopyBufferRegion(ID3D12Resource* dest, u64 dest_offset, ID3D12Resource* source, u64 source_offset,
                                  u64 bytes) = 0;
    // Between a placed footprint of a buffer and a texture subresource, either way, or between two
    // texture subresources; the box (or the whole source) in texels, rounded out to 4x4 blocks for
    // block-compressed formats.
    // The whole of a resource into one of the same size and layout.
    virtual void CopyResource(ID3D12Resource* dest, ID3D12Resource* source) = 0;
    virtual void CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dest, u32 x, u32 y, u32 z,
                                   const D3D12_TEXTURE_COPY_LOCATION* source, const D3D12_BOX* box) = 0;
    virtual void SetPipelineState(ID3D12PipelineState* state) = 0;
    virtual void SetGraphicsRootSignature(ID3D12RootSignature* root_signature) = 0;
    virtual void SetComputeRootSignature(ID3D12RootSignature* root_signature) = 0;
    virtual void IASetPrimitiveTopology(u32 topology) = 0;
    virtual void SetGraphicsRoot32BitConstant(u32 root_index, u32 value, u32 offset) = 0;
    virtual void SetGraphicsRootDescriptorTable(u32 root_index, D3D12_GPU_DESCRIPTOR_HANDLE base) = 0;
    virtual void SetGraphicsRootConstantBufferView(u32 root_index, u64 gpu_address) = 0;
    virtual void SetGraphicsRootShaderResourceView(u32 root_index, u64 gpu_address) = 0;
    virtual void SetGraphicsRootUnorderedAccessView(u32 root_index, u64 gpu_address) = 0;
    virtual void SetComputeRoot32BitConstant(u32 root_index, u32 value, u32 offset) = 0;
    virtual void SetComputeRootDescriptorTable(u32 root_index, D3D12_GPU_DESCRIPTOR_HANDLE base) = 0;
    virtual void SetComputeRootConstantBufferView(u32 root_index, u64 gpu_address) = 0;
    virtual void SetComputeRootShaderResourceView(u32 root_index, u64 gpu_address) = 0;
    virtual void SetComputeRootUnorderedAccessView(u32 root_index, u64 gpu_address) = 0;
    virtual void IASetVertexBuffers(u32 start_slot, u32 count, const D3D12_VERTEX_BUFFER_VIEW* views) = 0;
    virtual void IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW* view) = 0;
    // Output binding: colour views one by one (single_range 0) and an optional depth view.
    virtual void OMSetRenderTargets(u32 count, const D3D12_CPU_DESCRIPTOR_HANDLE* rtvs, i32 single_range,
                                    const D3D12_CPU_DESCRIPTOR_HANDLE* dsv) = 0;
    virtual void RSSetViewports(u32 count, const D3D12_VIEWPORT* viewports) = 0;
    virtual void RSSetScissorRects(u32 count, const D3D12_RECT* rects) = 0;
    // Clears write their values into the viewed subresource (rectangles are not supported).
    virtual void ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE rtv, const f32 color[4], u32 rect_count,
                                       const D3D12_RECT* rects) = 0;
    virtual void ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE dsv, u32 flags, f32 depth, u8 stencil,
                                       u32 rect_count, const D3D12_RECT* rects) = 0;
    virtual void DrawInstanced(u32 vertex_count, u32 instance_count, u32 first_vertex, u32 first_instance) = 0;
    virtual void DrawIndexedInstanced(u32 index_count, u32 instance_count, u32 first_index, i32 base_vertex,
                                      u32 first_instance) = 0;
    virtual void Dispatch(u32 x, u32 y, u32 z) = 0;
    // Reads its arguments from the buffer's bytes when it executes (strides 16, 20 and 12).
    virtual void ExecuteIndirect(ID3D12CommandSignature* signature, u32 max_commands, ID3D12Resource* arguments,
                                 u64 argument_offset, ID3D12Resource* count_buffer, u64 count_offset) = 0;
    // The whole resource when region is null (the only form the stand-in takes).
    virtual void DiscardResource(ID3D12Resource* resource, const void* region) = 0;
    // Copies sample 0 of each pixel: the stand-in keeps one sample.
    virtual void ResolveSubresource(ID3D12Resource* dest, u32 dest_subresource, ID3D12Resource* source,
                                    u32 source_subresource, DXGI_FORMAT format) = 0;
};

struct ID3D12GraphicsCommandList1 : ID3D12GraphicsCommandList {};

struct ID3D12CommandQueue : ID3D12Pageable {
    virtual void ExecuteCommandLists(u32 count, ID3D12CommandList* const* lists) = 0;
    virtual HRESULT Signal(ID3D12Fence* fence, u64 value) = 0;
    virtual HRESULT Wait(ID3D12Fence* fence, u64 value) = 0;
    virtual HRESULT GetTimestampFrequency(u64* frequency) = 0;
    virtual D3D12_COMMAND_QUEUE_DESC GetDesc() = 0;
    // Maps tiles of a reserved resource onto tiles of a heap; takes effect in queue order.
    virtual void UpdateTileMappings(ID3D12Resource* resource, u32 region_count,
                                    const D3D12_TILED_RESOURCE_COORDINATE* region_starts,
                                    const D3D12_TILE_REGION_SIZE* region_sizes, ID3D12Heap* heap, u32 range_count,
                                    const u32* range_flags, const u32* heap_range_starts,
                                    const u32* range_tile_counts, u32 flags) = 0;
};

struct ID3D12Device : IUnknown {
    virtual HRESULT CheckFeatureSupport(D3D12_FEATURE feature, void* data, u32 size) = 0;
    virtual HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid, void** out) = 0;
    virtual HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** out) = 0;
    virtual HRESULT CreateCommandList(u32 node_mask, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator* allocator,
                                      IUnknown* initial_state, REFIID riid, void** out) = 0;
    virtual HRESULT CreateFence(u64 initial_value, u32 flags, REFIID riid, void** out) = 0;
    virtual HRESULT CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid, void** out) = 0;
    virtual u32 GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) = 0;
    virtual void CreateRenderTargetView(ID3D12Resource* resource, const D3D12_RENDER_TARGET_VIEW_DESC* desc,
                                        D3D12_CPU_DESCRIPTOR_HANDLE dest) = 0;
    virtual void CreateDepthStencilView(ID3D12Resource* resource, const D3D12_DEPTH_STENCIL_VIEW_DESC* desc,
                                        D3D12_CPU_DESCRIPTOR_HANDLE dest) = 0;
    virtual HRESULT CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, u32 heap_flags,
                                            const D3D12_RESOURCE_DESC* desc, u32 initial_state,
                                            const D3D12_CLEAR_VALUE* clear, REFIID riid, void** out) = 0;
    virtual HRESULT CreateQueryHeap(const D3D12_QUERY_HEAP_DESC* desc, REFIID riid, void** out) = 0;
    virtual HRESULT CreateCommandSignature(const D3D12_COMMAND_SIGNATURE_DESC* desc, IUnknown* root_signature,
                                           REFIID riid, void** out) = 0;
    virtual D3D12_RESOURCE_ALLOCATION_INFO GetResourceAllocationInfo(u32 visible_mask, u32 count,
                                                                    const D3D12_RESOURCE_DESC* descs) = 0;
    virtual HRESULT GetDeviceRemovedReason() = 0;
    // Exact staging layouts: offsets aligned to 512, row pitches to 256, block-compressed rows in
    // 4x4 blocks (footprint sizes rounded up to whole blocks), 3D subresources with their slices.
    virtual void GetCopyableFootprints(const D3D12_RESOURCE_DESC* desc, u32 first, u32 count, u64 base_offset,
                                       D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts, u32* row_counts,
                                       u64* row_sizes, u64* total_bytes) = 0;
    virtual HRESULT CreateHeap(const D3D12_HEAP_DESC* desc, REFIID riid, void** out) = 0;
    virtual void CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                           const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                           D3D12_CPU_DESCRIPTOR_HANDLE dest) = 0;
    virtual void CreateShaderResourceView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                          D3D12_CPU_DESCRIPTOR_HANDLE dest) = 0;
    virtual HRESULT CreatePlacedResource(ID3D12Heap* heap, u64 offset, const D3D12_RESOURCE_DESC* desc,
                                         u32 initial_state, const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                         void** out) = 0;
    // A resource whose 64 KiB tiles have no memory until UpdateTileMappings maps them.
    virtual HRESULT CreateReservedResource(const D3D12_RESOURCE_DESC* desc, u32 initial_state,
                                           const D3D12_CLEAR_VALUE* clear, REFIID riid, void** out) = 0;
    // From bytes made by D3D12SerializeRootSignature; E_INVALIDARG for anything else.
    virtual HRESULT CreateRootSignature(u32 node_mask, const void* bytes, u64 size, REFIID riid, void** out) = 0;
    // A cached blob must be one that GetCachedBlob gave for the same description on this adapter
    // and driver; anything else is D3D12_ERROR_DRIVER_VERSION_MISMATCH (or ADAPTER_NOT_FOUND).
    virtual HRESULT CreateGraphicsPipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc, REFIID riid,
                                                void** out) = 0;
    virtual HRESULT CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid,
                                               void** out) = 0;
    virtual void CopyDescriptorsSimple(u32 count, D3D12_CPU_DESCRIPTOR_HANDLE dest, D3D12_CPU_DESCRIPTOR_HANDLE source,
                                       D3D12_DESCRIPTOR_HEAP_TYPE type) = 0;
};

struct ID3D12Device3 : ID3D12Device {
    // A heap over committed host memory the caller keeps; shared across adapters.
    virtual HRESULT OpenExistingHeapFromAddress(const void* address, REFIID riid, void** out) = 0;
};

// Entry points of the two runtimes.
HRESULT CreateDXGIFactory1(REFIID riid, void** out);
HRESULT D3D12CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL minimum_level, REFIID riid, void** out);
// A deterministic encoding of the description (the same description gives the same bytes). Fails
// with E_INVALIDARG and an error blob naming the rule when the root cost passes 64 DWORDs, when two
// bindings of one kind overlap in a register space for a shared stage, or for a version other than
// 1.0.
HRESULT D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc, u32 version, ID3DBlob** blob,
                                    ID3DBlob** error);
// An auto-reset or manual-reset event, unsignalled unless initial_state is set.
HANDLE CreateEventW(void* attributes, i32 manual_reset, i32 initial_state, const u16* name);
// WAIT_OBJECT_0 when the event was signalled (an auto-reset event is then reset), WAIT_TIMEOUT after
// the time in milliseconds (INFINITE: no limit), WAIT_FAILED for a null event.
u32 WaitForSingleObject(HANDLE event, u32 milliseconds);
// Closes an event: its lock goes back to the OS layer and the record is kept for a later
// CreateEventW. Nothing may wait on it or have it registered with a fence any more. False for null.
i32 CloseHandle(HANDLE event);
// Placeholder memory: MEM_RESERVE | MEM_RESERVE_PLACEHOLDER with PAGE_NOACCESS reserves address
// space; MEM_RESERVE | MEM_COMMIT | MEM_REPLACE_PLACEHOLDER with PAGE_READWRITE commits a part of a
// placeholder at its address. Null on failure. `process` must be null.
void* VirtualAlloc2(HANDLE process, void* base, u64 size, u32 type, u32 protect, void* parameters, u32 count);
// MEM_RELEASE | MEM_PRESERVE_PLACEHOLDER splits a placeholder; MEM_RELEASE frees a committed part
// (size 0: the whole part) or, with its size, what is left of a placeholder. False on failure.
i32 VirtualFree(void* address, u64 size, u32 type);

// ---------------------------------------------------------------------------------------------
// Test knobs

// One scripted adapter. driver_version 0 means the adapter does not report one.
struct D3d12ShimAdapter {
    const char* description;  // ASCII
    u32 vendor_id;
    u32 device_id;
    u64 dedicated_video_memory;
    u64 shared_system_memory;
    u32 flags;                // DXGI_ADAPTER_FLAG_*
    i64 driver_version;       // four 16-bit parts, most significant first
    u32 uma;                  // the architecture query reports unified memory
    u32 resource_binding_tier;
    u32 tiled_resources_tier;
    u32 existing_heaps;
};

void d3d12_shim_reset(void);
// The adapters the factory enumerates, high-performance first. count 0: none.
void d3d12_shim_set_adapters(const D3d12ShimAdapter* adapters, u32 count);
const D3d12ShimAdapter* d3d12_shim_default_adapter(void);
// The n-th call (from 1, counted from now) of the named method returns hr and does nothing.
// Names are "CreateDXGIFactory1", "D3D12CreateDevice" and "Interface::Method", e.g.
// "ID3D12Device::CreateCommandQueue".
void d3d12_shim_fail_call(const char* method, u32 nth, HRESULT hr);
u32 d3d12_shim_call_count(const char* method);  // calls since the last reset
void d3d12_shim_set_device_removed_reason(HRESULT hr);
void d3d12_shim_set_timestamp_frequency(u64 hz);

// The error log: lines of calls that broke the API's rules.
u32 d3d12_shim_error_count(void);
const char* d3d12_shim_error(u32 index);
void d3d12_shim_clear_errors(void);

// The bytes of a buffer resource as the GPU sees them, whatever its heap (tiles of a reserved
// resource through their mappings). False, with an error line, for an unmapped tile or a range
// outside the resource.
b32 d3d12_shim_read_bytes(ID3D12Resource* resource, u64 offset, void* out, u64 bytes);

// The bytes of texture subresource `subresource`, tightly packed rows (block rows for BC formats).
b32 d3d12_shim_read_subresource(ID3D12Resource* resource, u32 subresource, void* out, u64 bytes);
// What a descriptor holds: 0 empty, 1 RTV, 2 DSV, 3 SRV, 4 UAV; the resource and format it views.
u32 d3d12_shim_descriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, ID3D12Resource** resource, u32* format);
// Texture copies executed so far (CopyTextureRegion).
u32 d3d12_shim_texture_copy_count(void);

// Copies of bytes executed so far (CopyBufferRegion), for tests that count them.
u32 d3d12_shim_copy_count(void);
// Texel bytes written so far by clears and resolves. A clear of a whole committed texture is
// recorded and written only when the texels are read (a readback, a copy, a map, a reference
// program's view or attachment, d3d12_shim_read_subresource), as a real device clears off the CPU;
// a resolve of a texture whose clear is pending passes the clear on.
u64 d3d12_shim_filled_bytes(void);

// Live stand-in objects (created and not yet released to 0), for leak checks.
u32 d3d12_shim_live_objects(void);

// Fences: while held, signals of value or above stay pending (the completed value stops below
// value); releasing applies the highest pending signal.
void d3d12_shim_hold_fence(ID3D12Fence* fence, u64 value);
void d3d12_shim_release_fence(ID3D12Fence* fence);

// Timestamps: each executed EndQuery writes the tick counter, then adds step to it.
void d3d12_shim_set_ticks(u64 next, u64 step);
// What GetFrameStatistics reports next.
void d3d12_shim_set_present_statistics(u32 present_count, u32 refresh_count);
// Present with a sync interval, and WaitForVBlank, wait for the refreshes of the simulated 60 Hz
// display unless turned off. Both follow one refresh clock: WaitForVBlank returns at the refresh
// after the last one waited for, a present of interval n at the n-th; at once the first time, or
// when that refresh has passed (the clock then counts from the late return).
void d3d12_shim_set_present_wait(b32 on);

// Pipeline-related calls recorded into command lists, one line each: "SetPipelineState",
// "SetGraphicsRootSignature", "SetComputeRootSignature", "IASetPrimitiveTopology <t>",
// "SetGraphicsRoot32BitConstant <root> <value> <offset>", "SetGraphicsRootDescriptorTable <root>",
// "SetGraphicsRootConstantBufferView <root> <gpu address>", the same for "SetComputeRoot..." and
// "...ShaderResourceView" / "...UnorderedAccessView", "IASetVertexBuffers <address> <size>
// <stride>", "IASetIndexBuffer <address> <size> <format>".
// Recording checks root arguments against the bound root signature (index, parameter kind, a
// table inside a shader-visible heap) and, at each draw, the bound target formats against the
// pipeline state's; a mismatch is an error line.
u32 d3d12_shim_recorded_count(void);
const char* d3d12_shim_recorded(u32 index);
void d3d12_shim_clear_recorded(void);
// What a root signature or pipeline state was made from (pointers inside stay valid while the
// object lives; a graphics state's shader and input-layout pointers are not kept).
const D3D12_ROOT_SIGNATURE_DESC* d3d12_shim_root_signature_desc(ID3D12RootSignature* root_signature);
// Null for a compute state.
const D3D12_GRAPHICS_PIPELINE_STATE_DESC* d3d12_shim_graphics_state_desc(ID3D12PipelineState* state);
// A slow driver: while held, CreateGraphicsPipelineState and CreateComputePipelineState called
// from any thread but the holder's wait until the hold is released.
void d3d12_shim_hold_pipeline_creation(b32 hold);
// Whether the state was created from a cached blob.
b32 d3d12_shim_state_from_cache(ID3D12PipelineState* state);

// Reference programs: CPU functions the stand-in runs in place of compute programs. A program is
// registered under a name, and a compute pipeline state is given a name; every executed dispatch of
// a named state whose program is registered calls it, on the executing thread, with the dispatch's
// group counts and the root arguments kept when the dispatch was recorded, in the root signature's
// order by kind: constant buffers, read buffers (SRV) and read-write buffers (UAV) as the host bytes
// of their buffer from the bound address on, and the first texture of each descriptor table (mip 0
// texels). A dispatch of a state without a program stays recorded only. Names are kept by pointer
// (static text); d3d12_shim_reset forgets the programs, not the states' names.
enum { D3D12_SHIM_PROGRAM_VIEWS = 8, D3D12_SHIM_MAX_PROGRAMS = 16 };
struct D3d12ShimBufferView {
    u8* bytes;  // null when the address lies in no buffer with host bytes
    u64 size;   // bytes from the address to the buffer's end
};
struct D3d12ShimTextureView {
    const u8* texels;  // rows top to bottom; null when the table holds no texture
    u32 width, height;
    u64 row_pitch;
    u32 format;  // DXGI_FORMAT
};
struct D3d12ShimDispatch {
    u32 groups[3];
    D3d12ShimBufferView constants[D3D12_SHIM_PROGRAM_VIEWS];
    u32 constant_count;
    D3d12ShimBufferView reads[D3D12_SHIM_PROGRAM_VIEWS];
    u32 read_count;
    D3d12ShimBufferView writes[D3D12_SHIM_PROGRAM_VIEWS];
    u32 write_count;
    D3d12ShimTextureView textures[D3D12_SHIM_PROGRAM_VIEWS];
    u32 texture_count;
};
typedef void (*D3d12ShimProgramFn)(const D3d12ShimDispatch* dispatch, void* user);
// Registers (or replaces) the program of a name; a null fn removes it. At most 16 programs, draw
// programs included (one table of names).
void d3d12_shim_register_program(const char* name, D3d12ShimProgramFn fn, void* user);
// Names a compute or graphics pipeline state for the program tables.
void d3d12_shim_name_pipeline(ID3D12PipelineState* state, const char* name);

// Draw programs: CPU functions the stand-in runs in place of the shaders of a graphics pipeline
// state. Every executed draw (DrawInstanced or DrawIndexedInstanced) of a named state whose draw
// program is registered calls it, on the executing thread, with the draw's arguments, the root
// constants (push constants) set when the draw was recorded, the bound index buffer, the graphics
// root arguments in the root signature's order by kind (as for dispatches) and the host memory of
// the bound colour and depth attachments, which the program may write (depth as stored: 4-byte
// float formats as f32). A draw of a state without a draw program stays recorded only.
enum { D3D12_SHIM_PUSH_WORDS = 32 };
struct D3d12ShimAttachment {
    u8* texels;  // rows top to bottom; null when none is bound
    u32 width, height;
    u64 row_pitch;
    u32 format;  // DXGI_FORMAT of the view
};
struct D3d12ShimDraw {
    u32 indexed;
    u32 count;  // vertices, or indices when indexed
    u32 instances;
    u32 first;  // first vertex, or first index
    i32 base_vertex;
    u32 first_instance;
    u32 push[D3D12_SHIM_PUSH_WORDS];
    u32 push_count;  // words set (the highest offset set + 1)
    D3d12ShimBufferView index_buffer;
    u32 index_format;  // DXGI_FORMAT of the bound index buffer
    D3d12ShimBufferView constants[D3D12_SHIM_PROGRAM_VIEWS];
    u32 constant_count;
    D3d12ShimBufferView reads[D3D12_SHIM_PROGRAM_VIEWS];
    u32 read_count;
    D3d12ShimBufferView writes[D3D12_SHIM_PROGRAM_VIEWS];
    u32 write_count;
    D3d12ShimTextureView textures[D3D12_SHIM_PROGRAM_VIEWS];
    u32 texture_count;
    D3d12ShimAttachment targets[8];
    u32 target_count;
    D3d12ShimAttachment depth;
};
typedef void (*D3d12ShimDrawProgramFn)(const D3d12ShimDraw* draw, void* user);
// Registers (or replaces) the draw program of a name; a null fn removes it.
void d3d12_shim_register_draw_program(const char* name, D3d12ShimDrawProgramFn fn, void* user);

// The trace of executed work, one line per event: "Signal <value>", "Wait <value>",
// "Present <interval> <flags>", "WaitForVBlank", "SetEventOnCompletion <value>", "ResourceBarrier <count>",
// "EndQuery <index>", "ResolveQueryData <start> <count>", "ExecuteCommandLists <count>",
// "UpdateTileMappings <first resource tile> <tiles> <first heap tile>", "OMSetRenderTargets <colour
// views> <depth view 0/1>", "RSSetViewports <count>", "RSSetScissorRects <count> <l> <t> <r> <b>"
// (the first rectangle), "ClearRenderTargetView <r> <g> <b> <a>", "ClearDepthStencilView <depth>",
// "DrawInstanced <v> <i> <first v> <first i>", "DrawIndexedInstanced <n> <i> <first> <base> <first i>",
// "Dispatch <x> <y> <z>", "ExecuteIndirect " followed by the executed command as above,
// "DiscardResource", "ResolveSubresource".
u32 d3d12_shim_trace_count(void);
const char* d3d12_shim_trace(u32 index);
void d3d12_shim_clear_trace(void);
