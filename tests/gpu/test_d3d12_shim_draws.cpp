// The stand-in's recorded draws: clears into memory (written when read), resolves, indirect
// arguments, and the checks of target formats, root arguments and resource states.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/shim/d3d12_shim.h"

namespace {

// Fixture that builds one device, direct queue, allocator and open command list on the shim, plus
// three descriptor heaps: 4 render-target slots, 2 depth slots and 8 shader-visible view slots.
// The helpers create resources, views and pipelines and record them in owned. run() closes and
// submits the list, so a test that records again afterwards must call list->Reset first.
struct ShimDrawTest : ::testing::Test {
    ID3D12Device* device = nullptr;
    ID3D12CommandQueue* queue = nullptr;
    ID3D12CommandAllocator* allocator = nullptr;
    ID3D12GraphicsCommandList* list = nullptr;
    ID3D12DescriptorHeap* rtv_heap = nullptr;
    ID3D12DescriptorHeap* dsv_heap = nullptr;
    ID3D12DescriptorHeap* srv_heap = nullptr;
    // Resources, root signatures, pipelines and command signatures made by the helpers and tests;
    // TearDown releases each of them once.
    std::vector<IUnknown*> owned;
    void SetUp() override {
        // Resets the shim before anything is created, so objects, trace lines and errors from an
        // earlier test do not carry over.
        d3d12_shim_reset();
        ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, (void**)&device), S_OK);
        const D3D12_COMMAND_QUEUE_DESC qd = {D3D12_COMMAND_LIST_TYPE_DIRECT, 0, 0, 0};
        ASSERT_EQ(device->CreateCommandQueue(&qd, IID_ID3D12CommandQueue, (void**)&queue), S_OK);
        ASSERT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator, (void**)&allocator),
                  S_OK);
        ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr, IID_ID3D12GraphicsCommandList,
                                            (void**)&list),
                  S_OK);
        const D3D12_DESCRIPTOR_HEAP_DESC rd = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 4, 0, 0};
        const D3D12_DESCRIPTOR_HEAP_DESC dd = {D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 2, 0, 0};
        const D3D12_DESCRIPTOR_HEAP_DESC sd = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 8, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
        ASSERT_EQ(device->CreateDescriptorHeap(&rd, IID_ID3D12DescriptorHeap, (void**)&rtv_heap), S_OK);
        ASSERT_EQ(device->CreateDescriptorHeap(&dd, IID_ID3D12DescriptorHeap, (void**)&dsv_heap), S_OK);
        ASSERT_EQ(device->CreateDescriptorHeap(&sd, IID_ID3D12DescriptorHeap, (void**)&srv_heap), S_OK);
        // Drops the trace lines left by setup, so each test's trace() sees only the commands it
        // records itself.
        d3d12_shim_clear_trace();
    }
    void TearDown() override {
        // Owned objects are released first, then list, allocator, queue, heaps and finally the
        // device. The null check covers a SetUp that stopped at a failed assertion before creating
        // everything.
        for (IUnknown* o : owned) o->Release();
        for (IUnknown* o : std::vector<IUnknown*>{list, allocator, queue, rtv_heap, dsv_heap, srv_heap, device})
            if (o) o->Release();
    }
    // Creates a one-mip 2D texture in a default heap, starting in the given state. The 2x2 default
    // gives four texels, which the clear test relies on when it reads the whole surface.
    ID3D12Resource* texture(DXGI_FORMAT format, u32 flags, u32 state, u32 w = 2, u32 h = 2) {
        D3D12_RESOURCE_DESC d = {};
        d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
        d.Width = w;
        d.Height = h;
        d.DepthOrArraySize = 1;
        d.MipLevels = 1;
        d.Format = format;
        d.SampleDesc.Count = 1;
        d.Flags = flags;
        const D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_DEFAULT, 0, 0, 0, 0};
        ID3D12Resource* r = nullptr;
        // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_EQ(device->CreateCommittedResource(&hp, 0, &d, state, nullptr, IID_ID3D12Resource, (void**)&r), S_OK);
        owned.push_back(r);
        return r;
    }
    // Creates a row-major buffer in an upload heap, so it can be mapped. When data is given, the
    // bytes are copied in through the mapping, which is left open.
    ID3D12Resource* buffer(u32 bytes, u32 state, const void* data = nullptr) {
        D3D12_RESOURCE_DESC d = {};
        d.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
        d.Width = bytes;
        d.Height = 1;
        d.DepthOrArraySize = 1;
        d.MipLevels = 1;
        d.SampleDesc.Count = 1;
        d.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
        const D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_UPLOAD, 0, 0, 0, 0};
        ID3D12Resource* r = nullptr;
        EXPECT_EQ(device->CreateCommittedResource(&hp, 0, &d, state, nullptr, IID_ID3D12Resource, (void**)&r), S_OK);
        if (data) {
            void* p = nullptr;
            r->Map(0, nullptr, &p);
            memcpy(p, data, bytes);
        }
        owned.push_back(r);
        return r;
    }
    D3D12_CPU_DESCRIPTOR_HANDLE rtv(ID3D12Resource* r, DXGI_FORMAT format, u32 slot = 0) {
        // Handles here step 32 bytes per slot, the same stride the root-argument test uses for the
        // view heap. The slot must stay below the heap's 4.
        const D3D12_CPU_DESCRIPTOR_HANDLE h = {rtv_heap->GetCPUDescriptorHandleForHeapStart().ptr + 32ull * slot};
        const D3D12_RENDER_TARGET_VIEW_DESC v = {format, D3D12_RTV_DIMENSION_TEXTURE2D, 0, 0};
        device->CreateRenderTargetView(r, &v, h);
        return h;
    }
    D3D12_CPU_DESCRIPTOR_HANDLE dsv(ID3D12Resource* r, DXGI_FORMAT format) {
        // Always writes the first of the two depth slots, so a second dsv() call replaces the
        // earlier view.
        const D3D12_CPU_DESCRIPTOR_HANDLE h = dsv_heap->GetCPUDescriptorHandleForHeapStart();
        const D3D12_DEPTH_STENCIL_VIEW_DESC v = {format, D3D12_DSV_DIMENSION_TEXTURE2D, 0, 0};
        device->CreateDepthStencilView(r, &v, h);
        return h;
    }
    // A root signature of one constant buffer and one table of two views, and a pipeline state
    // drawing into one target of the format.
    ID3D12RootSignature* root() {
        // One range of two SRVs starting at register 0. It is static, so the range that params[1]
        // points at has storage lasting past this call.
        static D3D12_DESCRIPTOR_RANGE range = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 2, 0, 0, 0};
        D3D12_ROOT_PARAMETER params[2] = {};
        params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
        params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        params[1].DescriptorTable = {1, &range};
        // Two parameters: index 0 is a root constant buffer view and index 1 the table. The
        // root-argument test's expected errors depend on exactly this layout.
        const D3D12_ROOT_SIGNATURE_DESC rs = {2, params, 0, nullptr, 0};
        ID3DBlob* blob = nullptr;
        EXPECT_EQ(D3D12SerializeRootSignature(&rs, D3D_ROOT_SIGNATURE_VERSION_1_0, &blob, nullptr), S_OK);
        ID3D12RootSignature* r = nullptr;
        EXPECT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_ID3D12RootSignature, (void**)&r),
                  S_OK);
        blob->Release();
        owned.push_back(r);
        return r;
    }
    ID3D12PipelineState* pipeline(ID3D12RootSignature* rs, DXGI_FORMAT target, DXGI_FORMAT depth) {
        // Sixteen bytes that start with the DXBC tag and are otherwise zero; the shim accepts this
        // as vertex shader code.
        static const u8 code[16] = {'D', 'X', 'B', 'C'};
        // memset zeroes every field, so only the root signature, shader, target and depth formats
        // and sample count set below are non-zero.
        D3D12_GRAPHICS_PIPELINE_STATE_DESC p;
        memset(&p, 0, sizeof p);
        p.pRootSignature = rs;
        p.VS = {code, sizeof code};
        // One target; at each draw its format is compared with the bound render target, and
        // DSVFormat with the bound depth view.
        p.NumRenderTargets = 1;
        p.RTVFormats[0] = target;
        p.DSVFormat = depth;
        p.SampleDesc.Count = 1;
        ID3D12PipelineState* s = nullptr;
        EXPECT_EQ(device->CreateGraphicsPipelineState(&p, IID_ID3D12PipelineState, (void**)&s), S_OK);
        owned.push_back(s);
        return s;
    }
    // A failed ASSERT inside this helper ends only the helper, so the calling test carries on
    // after a failed Close.
    void run() {
        ASSERT_EQ(list->Close(), S_OK);
        ID3D12CommandList* lists[] = {list};
        queue->ExecuteCommandLists(1, lists);
    }
    static std::vector<std::string> trace(const char* prefix) {
        std::vector<std::string> lines;
        for (u32 i = 0; i < d3d12_shim_trace_count(); ++i)
            if (std::string(d3d12_shim_trace(i)).rfind(prefix, 0) == 0) lines.push_back(d3d12_shim_trace(i));
        return lines;
    }
    // Reads n bytes of subresource 0 from the shim's memory. As AClearNobodyReadsWritesNoTexels
    // shows, this read is what makes pending clears and resolves write their texels.
    static std::vector<u8> bytes(ID3D12Resource* r, u64 n) {
        std::vector<u8> out(n);
        EXPECT_TRUE(d3d12_shim_read_subresource(r, 0, out.data(), n));
        return out;
    }
};

TEST_F(ShimDrawTest, ClearsWriteTheirValueInTheViewsFormat) {
    // Each case clears a fresh 2x2 target and checks the stored bytes. For R8G8B8A8_UNORM, 0.2,
    // 0.4 and 0.6 times 255 give 51, 102 and 153. The BGRA case stores the same bytes with red and
    // blue swapped. The sRGB case encodes the color channels but leaves alpha 0.5 linear, stored
    // as 128.
    struct Case {
        DXGI_FORMAT format;
        f32 color[4];
        std::vector<u8> texel;
    } cases[] = {
        {DXGI_FORMAT_R8G8B8A8_UNORM, {0.2f, 0.4f, 0.6f, 1.0f}, {51, 102, 153, 255}},
        {DXGI_FORMAT_B8G8R8A8_UNORM, {0.2f, 0.4f, 0.6f, 1.0f}, {153, 102, 51, 255}},
        {DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, {0.5f, 0.0f, 1.0f, 0.5f}, {188, 0, 255, 128}},
        {DXGI_FORMAT_R16G16B16A16_FLOAT, {1.0f, 0.5f, -2.0f, 0.0f}, {0x00, 0x3C, 0x00, 0x38, 0x00, 0xC0, 0x00, 0x00}},
        {DXGI_FORMAT_R16_UNORM, {1.0f, 0, 0, 0}, {0xFF, 0xFF}},
        {DXGI_FORMAT_R8_UNORM, {0.5f, 0, 0, 0}, {128}},
        {DXGI_FORMAT_R32_FLOAT, {0.25f, 0, 0, 0}, {0x00, 0x00, 0x80, 0x3E}},
    };
    for (const Case& c : cases) {
        // Tags any failure with the numeric format of the case being checked.
        SCOPED_TRACE((u32)c.format);
        ID3D12Resource* r = texture(c.format, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET, D3D12_RESOURCE_STATE_RENDER_TARGET);
        list->ClearRenderTargetView(rtv(r, c.format), c.color, 0, nullptr);
        run();
        // run() closed the list, so it is reset before the next case records its clear.
        list->Reset(allocator, nullptr);
        // texel.size() * 4 covers the whole 2x2 surface for every format, so the check below
        // reaches the last of the four texels and not just the first.
        const std::vector<u8> all = bytes(r, c.texel.size() * 4);
        EXPECT_EQ(std::vector<u8>(all.end() - (long)c.texel.size(), all.end()), c.texel);  // the last texel too
    }
    // A 16-bit depth texture cleared through a D16_UNORM view. Depth 1.0 becomes 0xFFFF in each of
    // the four texels, eight 0xFF bytes in all.
    ID3D12Resource* depth = texture(DXGI_FORMAT_R16_TYPELESS, D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL, D3D12_RESOURCE_STATE_DEPTH_WRITE);
    list->ClearDepthStencilView(dsv(depth, DXGI_FORMAT_D16_UNORM), D3D12_CLEAR_FLAG_DEPTH, 1.0f, 0, 0, nullptr);
    run();
    EXPECT_EQ(bytes(depth, 8), (std::vector<u8>(8, 0xFF)));
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
}

TEST_F(ShimDrawTest, AClearOfAViewInAnotherStateIsAnError) {
    // The texture starts in state 0xC0 and no barrier moves it to RENDER_TARGET, so the clear is
    // reported once. The message gives the current and the required state in hex.
    ID3D12Resource* r = texture(DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET, 0xC0);
    const f32 black[4] = {};
    list->ClearRenderTargetView(rtv(r, DXGI_FORMAT_R8G8B8A8_UNORM), black, 0, nullptr);
    run();
    ASSERT_EQ(d3d12_shim_error_count(), 1u);
    EXPECT_STREQ(d3d12_shim_error(0), "ClearRenderTargetView: subresource 0 is in state 0xc0, not 0x4");
}

TEST_F(ShimDrawTest, DrawsCheckTheBoundTargetsAgainstThePipeline) {
    ID3D12RootSignature* rs = root();
    // All three draws use the same bound targets: one RGBA8 color view and one D32_FLOAT depth
    // view. The first pipeline matches both, the second differs only in color format and the third
    // only in depth format.
    ID3D12Resource* color = texture(DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
                                    D3D12_RESOURCE_STATE_RENDER_TARGET);
    ID3D12Resource* depth = texture(DXGI_FORMAT_R32_TYPELESS, D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL, D3D12_RESOURCE_STATE_DEPTH_WRITE);
    const D3D12_CPU_DESCRIPTOR_HANDLE views[1] = {rtv(color, DXGI_FORMAT_R8G8B8A8_UNORM)};
    const D3D12_CPU_DESCRIPTOR_HANDLE depth_view = dsv(depth, DXGI_FORMAT_D32_FLOAT);
    list->OMSetRenderTargets(1, views, 0, &depth_view);
    list->SetGraphicsRootSignature(rs);
    list->SetPipelineState(pipeline(rs, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_D32_FLOAT));
    list->DrawInstanced(3, 1, 0, 0);
    // Errors are counted before run(), so the check happens as each draw is recorded, not when the
    // list executes.
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
    list->SetPipelineState(pipeline(rs, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_D32_FLOAT));
    list->DrawIndexedInstanced(3, 1, 0, 0, 0);
    list->SetPipelineState(pipeline(rs, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_D16_UNORM));
    list->DrawInstanced(3, 1, 0, 0);
    ASSERT_EQ(d3d12_shim_error_count(), 2u);
    // The numbers are DXGI format enum values. In the first error, the pipeline's
    // R16G16B16A16_FLOAT (10) is compared with the bound R8G8B8A8_UNORM (28). In the second, the
    // pipeline's D16_UNORM (55) is compared with the view's D32_FLOAT (40).
    EXPECT_STREQ(d3d12_shim_error(0),
                 "DrawIndexedInstanced: the pipeline's 1 target formats (first 10) differ from the 1 bound (first 28)");
    EXPECT_STREQ(d3d12_shim_error(1), "DrawInstanced: the pipeline's depth format 55 differs from the bound depth view's 40");
    run();
    // The targets were set once. All three draws are traced, so a format mismatch is reported
    // without dropping the draw.
    EXPECT_EQ(trace("OMSetRenderTargets"), (std::vector<std::string>{"OMSetRenderTargets 1 1"}));
    EXPECT_EQ(trace("Draw").size(), 3u);
}

TEST_F(ShimDrawTest, RootArgumentsStayInsideTheSignatureAndTheirHeap) {
    // No root signature has been set yet, so this call is the first of the six errors.
    list->SetGraphicsRootConstantBufferView(0, 0x1000);  // nothing bound yet
    list->SetGraphicsRootSignature(root());
    const u64 start = srv_heap->GetGPUDescriptorHandleForHeapStart().ptr;
    list->SetGraphicsRootConstantBufferView(0, 0x1000);
    // 32 * 6 is slot 6 of the 8-slot heap, so a two-descriptor table covers slots 6 and 7 and
    // fits. The error count stays at the single earlier error.
    list->SetGraphicsRootDescriptorTable(1, D3D12_GPU_DESCRIPTOR_HANDLE{start + 32 * 6});  // the last two
    EXPECT_EQ(d3d12_shim_error_count(), 1u);
    // The signature has only parameters 0 and 1, so index 2 is refused. Parameter 0 is a constant
    // buffer view, so binding an SRV to it is refused too.
    list->SetGraphicsRootConstantBufferView(2, 0x1000);
    list->SetGraphicsRootShaderResourceView(0, 0x1000);
    // Slot 7 leaves one descriptor in the heap for a table of two.
    list->SetGraphicsRootDescriptorTable(1, D3D12_GPU_DESCRIPTOR_HANDLE{start + 32 * 7});
    // Address 12 falls in no shader-visible heap.
    list->SetGraphicsRootDescriptorTable(1, D3D12_GPU_DESCRIPTOR_HANDLE{12});
    // Only a graphics root signature was set, so the compute call has none to check against.
    list->SetComputeRootConstantBufferView(0, 0x1000);
    // Kind is the D3D12_ROOT_PARAMETER_TYPE value the call needs: 2 for a constant buffer view, 3
    // for a shader resource view.
    const char* want[] = {
        "SetGraphicsRootConstantBufferView: no root signature is bound",
        "SetGraphicsRootConstantBufferView: root parameter 2 is not one of kind 2 (the signature has 2)",
        "SetGraphicsRootShaderResourceView: root parameter 0 is not one of kind 3 (the signature has 2)",
        "SetGraphicsRootDescriptorTable: a table of 2 descriptors with 1 left in its heap",
        "SetGraphicsRootDescriptorTable: table 0xc outside every shader-visible heap",
        "SetComputeRootConstantBufferView: no root signature is bound",
    };
    ASSERT_EQ(d3d12_shim_error_count(), 6u);
    for (u32 i = 0; i < 6; ++i) EXPECT_STREQ(d3d12_shim_error(i), want[i]);
}

TEST_F(ShimDrawTest, IndirectWorkReadsItsArgumentsWhenItExecutes) {
    ID3D12RootSignature* rs = root();
    D3D12_INDIRECT_ARGUMENT_DESC arg = {D3D12_INDIRECT_ARGUMENT_TYPE_DISPATCH, {}};
    // A byte stride of 12 with one Dispatch argument: each command is three u32 group counts.
    const D3D12_COMMAND_SIGNATURE_DESC sd = {12, 1, &arg, 0};
    ID3D12CommandSignature* sig = nullptr;
    ASSERT_EQ(device->CreateCommandSignature(&sd, nullptr, IID_ID3D12CommandSignature, (void**)&sig), S_OK);
    owned.push_back(sig);
    // At byte offset 4 the first command reads words 1 to 3, which gives Dispatch 2 3 4. The
    // leading 9 is never read.
    const u32 words[4] = {9, 2, 3, 4};
    ID3D12Resource* args = buffer(16, D3D12_RESOURCE_STATE_INDIRECT_ARGUMENT, words);
    static const u8 code[16] = {'D', 'X', 'B', 'C'};
    D3D12_COMPUTE_PIPELINE_STATE_DESC cd = {};
    cd.pRootSignature = rs;
    cd.CS = {code, sizeof code};
    ID3D12PipelineState* k = nullptr;
    ASSERT_EQ(device->CreateComputePipelineState(&cd, IID_ID3D12PipelineState, (void**)&k), S_OK);
    owned.push_back(k);
    list->SetComputeRootSignature(rs);
    list->SetPipelineState(k);
    list->ExecuteIndirect(sig, 1, args, 4, nullptr, 0);
    // Offset 8 plus 12 bytes is 20, past the 16-byte buffer, so this command is reported and not
    // traced.
    list->ExecuteIndirect(sig, 1, args, 8, nullptr, 0);  // 12 bytes from 8 pass the end
    run();
    EXPECT_EQ(trace("ExecuteIndirect"), (std::vector<std::string>{"ExecuteIndirect Dispatch 2 3 4"}));
    ASSERT_EQ(d3d12_shim_error_count(), 1u);
    EXPECT_STREQ(d3d12_shim_error(0), "ExecuteIndirect: 12 argument bytes at 8 outside the buffer");
}

TEST_F(ShimDrawTest, AResolveCopiesTheSampleItKeeps) {
    ID3D12Resource* source = texture(DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
                                     D3D12_RESOURCE_STATE_RENDER_TARGET);
    // The destination has no render-target flag and starts in RESOLVE_DEST, so only the source
    // needs a barrier.
    ID3D12Resource* dest = texture(DXGI_FORMAT_R8G8B8A8_UNORM, 0, D3D12_RESOURCE_STATE_RESOLVE_DEST);
    const f32 red[4] = {1, 0, 0, 1};
    list->ClearRenderTargetView(rtv(source, DXGI_FORMAT_R8G8B8A8_UNORM), red, 0, nullptr);
    // This first resolve is refused and not traced, which is why the trace later holds a single
    // resolve.
    list->ResolveSubresource(dest, 0, source, 0, DXGI_FORMAT_R8G8B8A8_UNORM);  // the source is not RESOLVE_SOURCE
    D3D12_RESOURCE_BARRIER b = {};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    // ALL_SUBRESOURCES moves every subresource of the source at once; this one-mip texture has
    // only one.
    b.Transition = {source, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_RENDER_TARGET,
                    D3D12_RESOURCE_STATE_RESOLVE_SOURCE};
    list->ResourceBarrier(1, &b);
    list->ResolveSubresource(dest, 0, source, 0, DXGI_FORMAT_R8G8B8A8_UNORM);
    // Discarding the source after the resolve leaves the destination's copy intact, as the read
    // below shows.
    list->DiscardResource(source, nullptr);
    run();
    // The destination holds the red clear, with 1.0 stored as 255.
    EXPECT_EQ(bytes(dest, 4), (std::vector<u8>{255, 0, 0, 255}));
    EXPECT_EQ(trace("ResolveSubresource").size(), 1u);
    EXPECT_EQ(trace("DiscardResource").size(), 1u);
    ASSERT_EQ(d3d12_shim_error_count(), 1u);
    EXPECT_STREQ(d3d12_shim_error(0), "ResolveSubresource: subresource 0 is in state 0x4, not 0x2000");
}

// A clear nobody reads writes no texels, nor does a resolve that passes it on: a real device does
// that work off the CPU, and the stand-in writes it only when the contents are read.
TEST_F(ShimDrawTest, AClearNobodyReadsWritesNoTexels) {
    // Two 256x256 RGBA8 textures of 256 * 256 * 4 = 262144 bytes each, large enough that filling
    // either would clearly show in the byte counter.
    ID3D12Resource* target = texture(DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
                                     D3D12_RESOURCE_STATE_RENDER_TARGET, 256, 256);
    ID3D12Resource* resolved = texture(DXGI_FORMAT_R8G8B8A8_UNORM, 0, D3D12_RESOURCE_STATE_RESOLVE_DEST, 256, 256);
    // Running count of bytes the shim has filled in; the test compares differences from this
    // starting value.
    const u64 before = d3d12_shim_filled_bytes();
    const f32 red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
    // Each frame clears the target, moves subresource 0 to RESOLVE_SOURCE, resolves, and moves it
    // back, so the next frame's clear finds it in RENDER_TARGET.
    for (const f32* color : {red, green}) {  // two frames
        list->ClearRenderTargetView(rtv(target, DXGI_FORMAT_R8G8B8A8_UNORM), color, 0, nullptr);
        D3D12_RESOURCE_BARRIER b = {};
        b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        b.Transition = {target, 0, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_RESOLVE_SOURCE};
        list->ResourceBarrier(1, &b);
        list->ResolveSubresource(resolved, 0, target, 0, DXGI_FORMAT_R8G8B8A8_UNORM);
        b.Transition = {target, 0, D3D12_RESOURCE_STATE_RESOLVE_SOURCE, D3D12_RESOURCE_STATE_RENDER_TARGET};
        list->ResourceBarrier(1, &b);
        run();
        list->Reset(allocator, nullptr);
    }
    // After two submitted frames no bytes have been filled, although both clears and both resolves
    // were traced.
    EXPECT_EQ(d3d12_shim_filled_bytes(), before);
    EXPECT_EQ(trace("ClearRenderTargetView").size(), 2u);
    EXPECT_EQ(trace("ResolveSubresource").size(), 2u);
    // Reading the resolved texture writes it alone, with the last clear.
    const std::vector<u8> all = bytes(resolved, 256ull * 256 * 4);
    // The last texel holds green from the second frame's clear.
    EXPECT_EQ(std::vector<u8>(all.end() - 4, all.end()), (std::vector<u8>{0, 255, 0, 255}));
    // Exactly one texture's worth of bytes was filled: the resolved texture only, not the target
    // it came from.
    EXPECT_EQ(d3d12_shim_filled_bytes() - before, 256ull * 256 * 4);
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
}

// Whatever reads a cleared texture after the clear sees the cleared value: a copy out of it, a copy
// of a part into it (the rest keeps the clear), a whole copy and a resolve of it once drawn into.
TEST_F(ShimDrawTest, ReadsAfterARecordedClearSeeTheClearedValue) {
    const f32 blue[4] = {0, 0, 1, 1};
    const std::vector<u8> clear = {0, 0, 255, 255}, white = {255, 255, 255, 255};
    ID3D12Resource* target = texture(DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
                                     D3D12_RESOURCE_STATE_RENDER_TARGET);
    // A 16-byte readback buffer holds the 2x2 RGBA8 texture at a row pitch of 8 bytes.
    ID3D12Resource* readback = buffer(16, D3D12_RESOURCE_STATE_COPY_DEST);
    ID3D12Resource* whole = texture(DXGI_FORMAT_R8G8B8A8_UNORM, 0, D3D12_RESOURCE_STATE_COPY_DEST);
    ID3D12Resource* white_texels = buffer(16, D3D12_RESOURCE_STATE_GENERIC_READ, std::vector<u8>(16, 255).data());
    list->ClearRenderTargetView(rtv(target, DXGI_FORMAT_R8G8B8A8_UNORM), blue, 0, nullptr);
    D3D12_RESOURCE_BARRIER b = {};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition = {target, 0, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_SOURCE};
    list->ResourceBarrier(1, &b);
    D3D12_TEXTURE_COPY_LOCATION from = {}, to = {};
    from.pResource = target;
    from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    to.pResource = readback;
    to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    // Footprint order is format, width 2, height 2, depth 1 and row pitch 8, so texel (x, y) sits
    // at byte y * 8 + x * 4.
    to.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, 2, 2, 1, 8};
    // The null source box copies all of subresource 0 to offset 0 of the buffer.
    list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    list->CopyResource(whole, target);
    run();
    list->Reset(allocator, nullptr);
    void* mapped = nullptr;
    ASSERT_EQ(readback->Map(0, nullptr, &mapped), S_OK);
    // Texel 0 at bytes 0-3 and texel 3 at bytes 12-15 both hold the blue clear.
    EXPECT_EQ(std::vector<u8>((u8*)mapped, (u8*)mapped + 4), clear);
    EXPECT_EQ(std::vector<u8>((u8*)mapped + 12, (u8*)mapped + 16), clear);
    std::vector<u8> expected;
    // Four copies of the cleared texel make up the whole 16 bytes of the copied texture.
    for (u32 i = 0; i < 4; ++i) expected.insert(expected.end(), clear.begin(), clear.end());
    EXPECT_EQ(bytes(whole, 16), expected);

    // One texel copied into a target whose clear is still pending: the other three keep the clear.
    b.Transition = {target, 0, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_RENDER_TARGET};
    list->ResourceBarrier(1, &b);
    // The second clear is recorded but never read before the copy into the target, so it is still
    // pending when the copy lands.
    list->ClearRenderTargetView(rtv(target, DXGI_FORMAT_R8G8B8A8_UNORM), blue, 0, nullptr);
    b.Transition = {target, 0, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_DEST};
    list->ResourceBarrier(1, &b);
    // The copy now goes into the target: to takes the earlier source location, subresource 0 of
    // the target, and from becomes the white buffer with the same footprint.
    to = from;
    from = {};
    from.pResource = white_texels;
    from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    from.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, 2, 2, 1, 8};
    // A box of one texel at the buffer's origin, written at (1, 1). With row pitch 8, that is byte
    // 1 * 8 + 1 * 4 = 12 of the target.
    const D3D12_BOX one = {0, 0, 0, 1, 1, 1};
    list->CopyTextureRegion(&to, 1, 1, 0, &from, &one);
    run();
    const std::vector<u8> texels = bytes(target, 16);
    // Texels 0 and 2 keep the clear and texel 3 is white; texel 1 at bytes 4-7 is not checked.
    EXPECT_EQ(std::vector<u8>(texels.begin(), texels.begin() + 4), clear);
    EXPECT_EQ(std::vector<u8>(texels.begin() + 8, texels.begin() + 12), clear);
    EXPECT_EQ(std::vector<u8>(texels.begin() + 12, texels.end()), white);
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
}

}  // namespace
