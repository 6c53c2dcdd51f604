/*
 * Produces, as strings, the contents of the sample project's files at each state the enums of the
 * private header name. Most texts are listed line by line and passed to join, which ends every
 * entry with a newline, so a file's line count equals its entry count. Two variants of one file
 * share one list and differ only in entries picked by a ternary, so a line diff between them
 * touches just those entries. The scene file instead starts from one raw-string template whose two
 * marker lines are filled in by replace. initial_files gathers the first commit's tree into a map
 * keyed by path.
 */
#include "repo/demo_content_p.h"

#include <initializer_list>
#include <string_view>

namespace gc::demo_content {

namespace {

// Each entry becomes a line followed by '\n', the last one included. An entry holding its own '\n'
// yields two lines, and an empty list yields an empty string.
std::string join(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (std::string_view line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

// Template of the scene file. @@LEAK@@ and @@DRAW@@ each stand on a line of their own, so
// scene_text replaces each marker together with its newline, and the text around them is identical
// in every SceneAt state.
constexpr std::string_view k_scene_head = R"(#include "render/scene.h"

#include <vector>

#include "render/camera.h"
#include "render/mesh.h"

namespace render {

// Meshes, lights and a camera, encoded into one command buffer per frame.
class Scene {
    std::vector<Mesh> meshes_;
    std::vector<Light> lights_;
    Camera camera_;
    bool dirty_ = false;

public:
    explicit Scene(Device& device);

    void add_mesh(Mesh mesh) {
        meshes_.push_back(std::move(mesh));
        dirty_ = true;
    }

    void add_light(Light light) {
        lights_.push_back(light);
        dirty_ = true;
    }

    void set_camera(const Camera& camera) {
        camera_ = camera;
        dirty_ = true;
    }

    void mark_dirty() { dirty_ = true; }
@@LEAK@@
    const std::vector<Mesh>& meshes() const { return meshes_; }
    const std::vector<Light>& lights() const { return lights_; }
    const Camera& camera() const { return camera_; }

    size_t mesh_count() const { return meshes_.size(); }
    bool empty() const { return meshes_.empty(); }

    // Records the scene's draws; a clean scene records nothing.
    void encode(CommandEncoder& encoder) {
        if (!dirty_)
            return;
        encoder.clear(camera_.clear_color());
@@DRAW@@
        dirty_ = false;
    }
};

} // namespace render
)";

// Replaces only the first occurrence of marker. When marker is absent the text comes back
// unchanged, so a search line that does not match leaves the template as it was.
std::string replace(std::string text, std::string_view marker, std::string_view with) {
    size_t at = text.find(marker);
    return at == std::string::npos ? text : text.replace(at, marker.size(), with);
}

} // namespace

// The scene before the leak fix, at the fix (HEAD), and as staged.
std::string scene_text(SceneAt at) {
    std::string text(k_scene_head);
    // In the first commit the LEAK marker line becomes one blank line. In both later states it
    // becomes a blank line, a comment, reset_encoded() and another blank line. LeakFixed and
    // Staged therefore agree here, and the leak fix adds three lines to the first commit's file.
    text = replace(std::move(text), "@@LEAK@@\n",
                   at != SceneAt::FirstCommit ? "\n    // A reconfigured surface needs every pass encoded again.\n"
                                "    void reset_encoded() { dirty_ = true; }\n\n"
                              : "\n");
    // FirstCommit and LeakFixed draw with one draw_all line and return here; only Staged goes on
    // to the edits below.
    if (at != SceneAt::Staged)
        return replace(std::move(text), "@@DRAW@@\n", "        encoder.draw_all(meshes_);\n");
    // Staged sets dirty_ to start as true and adds two fields after it. This search line occurs
    // once in the template and does not overlap the DRAW marker.
    text = replace(std::move(text), "    bool dirty_ = false;\n",
                   "    bool dirty_ = true;\n    uint32_t frame_index_ = 0;\n    BindGroupCache bind_groups_;\n");
    // Staged draws mesh by mesh through the bind-group cache and counts frames. Against LeakFixed
    // the staged change removes two lines (the old field line and draw_all) and adds eight (three
    // field lines and five draw lines).
    return replace(std::move(text), "@@DRAW@@\n",
                   "        for (const Mesh& mesh : meshes_) {\n"
                   "            auto& group = bind_groups_.get(mesh.material());\n"
                   "            encoder.draw(mesh, group);\n"
                   "        }\n"
                   "        ++frame_index_;\n");
}

// 58 lines: the first 20 are the diff the sample shows.
std::string pipeline_cpp() {
    // Has no variants. Each of the 58 entries below becomes one line, so the count in the comment
    // above is the length of this list.
    return join({
        "#include \"render/pipeline.h\"",
        "",
        "#include \"gpu/device.h\"",
        "",
        "namespace render {",
        "",
        "Pipeline PipelineBuilder::build(Device& device) const {",
        "    PipelineDesc desc;",
        "    desc.vertex = vertex_;",
        "    desc.fragment = fragment_;",
        "    desc.layout = device.create_layout(bindings_);",
        "    desc.blend = blend_.value_or(BlendState::opaque());",
        "    desc.depth = depth_test_;",
        "    return Pipeline(device.create_pipeline(desc));",
        "}",
        "",
        "PipelineBuilder& PipelineBuilder::with_depth(bool enabled) {",
        "    depth_test_ = enabled;",
        "    return *this;",
        "}",
        "",
        "PipelineBuilder& PipelineBuilder::with_vertex(ShaderModule module) {",
        "    vertex_ = std::move(module);",
        "    return *this;",
        "}",
        "",
        "PipelineBuilder& PipelineBuilder::with_fragment(ShaderModule module) {",
        "    fragment_ = std::move(module);",
        "    return *this;",
        "}",
        "",
        "PipelineBuilder& PipelineBuilder::with_binding(Binding binding) {",
        "    bindings_.push_back(binding);",
        "    return *this;",
        "}",
        "",
        "PipelineBuilder& PipelineBuilder::with_blend(BlendState blend) {",
        "    blend_ = blend;",
        "    return *this;",
        "}",
        "",
        "ComputePipeline ComputeBuilder::build(Device& device) const {",
        "    ComputeDesc desc;",
        "    desc.shader = shader_;",
        "    desc.layout = device.create_layout(bindings_);",
        "    desc.workgroup = workgroup_;",
        "    return ComputePipeline(device.create_compute(desc));",
        "}",
        "",
        "ComputeBuilder& ComputeBuilder::with_shader(ShaderModule module, Workgroup workgroup) {",
        "    shader_ = std::move(module);",
        "    workgroup_ = workgroup;",
        "    return *this;",
        "}",
        "",
        "} // namespace render",
        "",
        "// End of pipeline.cpp",
    });
}

// The pipeline header the feature branch brings: 40 lines sketched, 58 after the blur pass.
std::string pipeline_h(Edit edit) {
    // These are the 39 lines both versions share, ending in a blank line after k_pass_count. The
    // closing namespace line is appended separately so that the After block can go in front of it.
    std::string text = join({
        "#pragma once",
        "",
        "#include <optional>",
        "#include <vector>",
        "",
        "#include \"gpu/device.h\"",
        "",
        "namespace render {",
        "",
        "// Describes a render pipeline step by step; build() creates it on a device.",
        "class PipelineBuilder {",
        "public:",
        "    Pipeline build(Device& device) const;",
        "",
        "    PipelineBuilder& with_vertex(ShaderModule module);",
        "    PipelineBuilder& with_fragment(ShaderModule module);",
        "    PipelineBuilder& with_binding(Binding binding);",
        "    PipelineBuilder& with_blend(BlendState blend);",
        "    PipelineBuilder& with_depth(bool enabled);",
        "",
        "private:",
        "    ShaderModule vertex_;",
        "    ShaderModule fragment_;",
        "    std::vector<Binding> bindings_;",
        "    std::optional<BlendState> blend_;",
        "    bool depth_test_ = true;",
        "};",
        "",
        "// The pass order of a frame.",
        "enum class Pass {",
        "    Shadow,",
        "    Opaque,",
        "    Transparent,",
        "    Present,",
        "};",
        "",
        "// How many passes a frame runs.",
        "inline constexpr int k_pass_count = 4;",
        "",
    });
    // After appends 19 lines, the last of them the closing namespace line, giving 39 + 19 = 58.
    // Before appends only that line, giving 40. From Before to After the diff is therefore 18
    // lines inserted above the closing brace.
    if (edit == Edit::After)
        text += join({
            "// Describes a compute pipeline, as the blur pass runs one.",
            "class ComputeBuilder {",
            "public:",
            "    ComputePipeline build(Device& device) const;",
            "",
            "    ComputeBuilder& with_shader(ShaderModule module, Workgroup workgroup);",
            "    ComputeBuilder& with_binding(Binding binding);",
            "",
            "private:",
            "    ShaderModule shader_;",
            "    Workgroup workgroup_;",
            "    std::vector<Binding> bindings_;",
            "};",
            "",
            "// The blur runs between the opaque and the transparent pass, on the colour",
            "// target the opaque pass leaves.",
            "inline constexpr Pass k_blur_after = Pass::Opaque;",
            "",
            "} // namespace render",
        });
    else
        text += "} // namespace render\n";
    return text;
}

// The adapter source before its rename, and the device source after it: three lines differ.
std::string gpu_source(Edit edit) {
    // Only three entries test device: the include, the constructor and the comment above
    // supports_compute. Every other line is shared, so the renamed file differs from the adapter
    // source in exactly those lines.
    const bool device = edit == Edit::After;
    return join({
        device ? "#include \"gpu/device.h\"" : "#include \"gpu/adapter.h\"",
        "",
        "namespace gpu {",
        "",
        device ? "Device::Device(Instance& instance) : handle_(instance.request_device()) {}"
               : "Adapter::Adapter(Instance& instance) : handle_(instance.request_adapter()) {}",
        "",
        "namespace {",
        "",
        "// The features every backend offers; anything else is asked for by name.",
        "constexpr Feature k_baseline[] = {",
        "    Feature::Compute,",
        "    Feature::DepthClamp,",
        "    Feature::TimestampQuery,",
        "    Feature::IndirectFirstInstance,",
        "};",
        "",
        "bool has_feature(const Limits& limits, Feature feature) {",
        "    for (Feature f : k_baseline)",
        "        if (f == feature)",
        "            return true;",
        "    return limits.extra_features.contains(feature);",
        "}",
        "",
        "} // namespace",
        "",
        "Limits query_limits(Handle handle) {",
        "    Limits limits;",
        "    limits.max_texture_size = handle.max_texture_size();",
        "    limits.max_bind_groups = handle.max_bind_groups();",
        "    limits.max_workgroup_size = handle.max_workgroup_size();",
        "    limits.extra_features = handle.features();",
        "    return limits;",
        "}",
        "",
        device ? "// A device without compute cannot run the blur pass." : "// An adapter without compute cannot run the blur pass.",
        "bool supports_compute(const Limits& limits) { return has_feature(limits, Feature::Compute); }",
        "",
        "} // namespace gpu",
    });
}

// The application's source before and after the unstaged change (11 lines added, 4 removed).
std::string app_source(Edit edit) {
    const bool changed = edit == Edit::After;
    // This is the body of resize: five lines after the change against three before.
    std::string resize = changed ? join({
                                       "        if (width == 0 || height == 0)",
                                       "            return;",
                                       "        surface_.configure(Extent{width, height});",
                                       "        scene_.reset_encoded();",
                                       "        request_redraw();",
                                   })
                                 : join({
                                       "        surface_.configure(width, height);",
                                       "        scene_.mark_dirty();",
                                       "        redraw();",
                                   });
    // request_redraw, six lines, replaces the one-line redraw(). With resize this gives 5 + 6 = 11
    // lines added and 3 + 1 = 4 removed.
    std::string redraw = changed ? join({
                                       "    void request_redraw() {",
                                       "        if (redraw_pending_)",
                                       "            return;",
                                       "        redraw_pending_ = true;",
                                       "        window_.request_redraw();",
                                       "    }",
                                   })
                                 : join({"    void redraw() { window_.request_redraw(); }"});
    // Stitches the shared lines around the two variable blocks. redraw_pending_ and its reset in
    // frame() sit in the shared part, so both versions carry them and the diff touches only resize
    // and the redraw helper.
    return join({
               "#include \"app.h\"",
               "",
               "#include \"gpu/device.h\"",
               "#include \"render/scene.h\"",
               "",
               "class App {",
               "    Window window_;",
               "    Surface surface_;",
               "    Device device_;",
               "    Queue queue_;",
               "    Scene scene_;",
               "    bool redraw_pending_ = false;",
               "",
               "public:",
               "    explicit App(Window window)",
               "        : window_(std::move(window)),",
               "          surface_(window_.create_surface()),",
               "          device_(surface_.adapter()),",
               "          queue_(device_.queue()),",
               "          scene_(device_) {}",
               "",
               "    void run() {",
               "        while (window_.is_open()) {",
               "            window_.poll_events();",
               "            frame();",
               "        }",
               "    }",
               "",
               "    bool is_open() const { return window_.is_open(); }",
               "    void resize(uint32_t width, uint32_t height) {",
           }) +
           resize +
           join({
               "    }",
               "",
               "    void frame() {",
               "        auto encoder = device_.create_encoder();",
               "        scene_.encode(encoder);",
               "        queue_.submit(encoder.finish());",
               "        surface_.present();",
               "        redraw_pending_ = false;",
               "    }",
               "",
           }) +
           redraw +
           join({
               "};",
               "",
               "int main() {",
               "    App app(Window::open(\"renderer\", 1280, 800));",
               "    app.run();",
               "}",
           });
}

std::string manifest(ManifestAt at) {
    // Legacy has version 0.3.0 and the lumen-legacy dependency. Lumen and Unstaged both have 0.4.0
    // and differ only in the first dependency entry.
    const bool lumen = at != ManifestAt::Legacy, changed = at == ManifestAt::Unstaged;
    // In Unstaged that entry holds an embedded newline, so join emits it as two lines. Against
    // Lumen, one line is removed and two are added, and the file grows by one line.
    return join({
        "{",
        "  \"name\": \"renderer\",",
        lumen ? "  \"version-string\": \"0.4.0\"," : "  \"version-string\": \"0.3.0\",",
        "  \"description\": \"A small real-time renderer\",",
        "  \"homepage\": \"https://git.example.com/studio/renderer\",",
        "  \"license\": \"MIT\",",
        "  \"dependencies\": [",
        !lumen     ? "    \"lumen-legacy\","
        : changed ? "    { \"name\": \"lumen\", \"version>=\": \"2.0.0\" },\n    \"glm\","
                  : "    \"lumen\",",
        "    \"fmt\"",
        "  ]",
        "}",
    });
}

// 41 lines, removed from the work tree.
std::string blit_source() {
    // Has no variants; its 41 entries are the 41 lines the header comment counts.
    return join({
        "#include \"legacy/blit.h\"",
        "",
        "void blit(const Texture& source, Texture& target) {",
        "    for (uint32_t y = 0; y < source.height(); ++y)",
        "        copy_row(source, target, y);",
        "}",
        "",
        "// One row at a time: the legacy path predates the compute passes.",
        "void copy_row(const Texture& source, Texture& target, uint32_t y) {",
        "    const uint8_t* from = source.row(y);",
        "    uint8_t* to = target.row(y);",
        "    for (uint32_t x = 0; x < source.width() * 4; ++x)",
        "        to[x] = from[x];",
        "}",
        "",
        "void blit_scaled(const Texture& source, Texture& target) {",
        "    for (uint32_t y = 0; y < target.height(); ++y) {",
        "        uint32_t sy = y * source.height() / target.height();",
        "        for (uint32_t x = 0; x < target.width(); ++x) {",
        "            uint32_t sx = x * source.width() / target.width();",
        "            target.set(x, y, source.at(sx, sy));",
        "        }",
        "    }",
        "}",
        "",
        "void blit_flipped(const Texture& source, Texture& target) {",
        "    for (uint32_t y = 0; y < source.height(); ++y)",
        "        copy_row(source, target, source.height() - 1 - y);",
        "}",
        "",
        "void clear(Texture& target, Color color) {",
        "    for (uint32_t y = 0; y < target.height(); ++y)",
        "        for (uint32_t x = 0; x < target.width(); ++x)",
        "            target.set(x, y, color);",
        "}",
        "",
        "bool same_size(const Texture& a, const Texture& b) {",
        "    return a.width() == b.width() && a.height() == b.height();",
        "}",
        "",
        "// End of the legacy blit path.",
    });
}

// 92 lines, untracked.
std::string rendering_md() {
    // These are the opening 14 lines, up to and including the blank line under the Passes heading.
    std::string text = join({
        "# Rendering",
        "",
        "Every frame runs through the pipeline builder:",
        "",
        "1. The scene encodes its meshes into one command buffer.",
        "2. Bind groups are cached per material.",
        "3. The blur pass runs as a compute shader.",
        "",
        "## Resizing",
        "",
        "The surface is reconfigured and the encoded scene is reset.",
        "",
        "## Passes",
        "",
    });
    // Local to this function; it only carries the four strings each pass section is built from.
    struct Pass {
        const char* name;
        const char* reads;
        const char* writes;
        const char* note;
    };
    // Each pass becomes six lines: a heading, a blank line, the Reads and Writes lines, the note
    // and a closing blank line. The five entries give 30 lines, in the order listed.
    constexpr Pass passes[] = {
        {"Shadow", "the lights and the meshes", "one depth map per light", "Runs only for lights that moved."},
        {"Opaque", "the meshes and the shadow maps", "the colour and depth targets", "Sorted front to back."},
        {"Blur", "the colour target", "the blurred target", "A compute pass in two directions."},
        {"Transparent", "the blurred target", "the colour target", "Sorted back to front."},
        {"Present", "the colour target", "the surface", "Waits for the surface's next image."},
    };
    for (const Pass& pass : passes) {
        text += join({std::string("### ") + pass.name, "", std::string("- Reads ") + pass.reads + ".",
                      std::string("- Writes ") + pass.writes + ".", std::string("- ") + pass.note, ""});
    }
    // These are the closing 48 lines. With the 14 opening lines and 30 for the passes, the text
    // comes to 92 lines.
    text += join({
        "## Bind groups",
        "",
        "A bind group holds the textures and buffers of one material.",
        "Creating one is slow on every backend, so the scene keeps them",
        "in a cache keyed by material and creates each once.",
        "",
        "The cache is dropped when the device is lost.",
        "",
        "## Frame pacing",
        "",
        "A redraw is requested at most once per frame: further requests",
        "before the frame runs are folded into the pending one.",
        "",
        "## Debugging",
        "",
        "- Set `RENDERER_TRACE=1` to log every pass with its timing.",
        "- Set `RENDERER_VALIDATE=1` to turn on the backend's validation.",
        "- Captures from RenderDoc open with the pass names above.",
        "",
        "## Backends",
        "",
        "| Backend | Compute | Timestamps |",
        "| ------- | ------- | ---------- |",
        "| Vulkan  | yes     | yes        |",
        "| Metal   | yes     | yes        |",
        "| D3D12   | yes     | yes        |",
        "| OpenGL  | no      | no         |",
        "",
        "OpenGL falls back to the legacy blit path, without the blur.",
        "",
        "## Adding a pass",
        "",
        "1. Describe its pipeline with the builder.",
        "2. Name it in the pass order in `render/pipeline.h`.",
        "3. Give it the targets it reads and writes.",
        "",
        "A pass never reads the target it writes.",
        "",
        "## Tests",
        "",
        "Run them with `ctest -R render` from the build folder; each test",
        "renders offscreen, so no window or display is needed.",
        "",
        "Reference images live in `tests/render/references`.",
        "",
        "The render tests compare each pass with a reference image.",
        "Update the images with `tools/update-references` after a",
        "change that is meant to alter the picture.",
    });
    return text;
}

// 37 lines, untracked.
std::string blur_glsl() {
    // Has no variants; its 37 entries are the 37 lines counted in the header. The text is only
    // returned as file content, and nothing in this file compiles it.
    return join({
        "#version 450",
        "layout(local_size_x = 64) in;",
        "layout(binding = 0) uniform sampler2D source;",
        "layout(binding = 1, rgba8) uniform writeonly image2D target;",
        "",
        "void main() {",
        "    ivec2 p = ivec2(gl_GlobalInvocationID.xy);",
        "    imageStore(target, p, texelFetch(source, p, 0));",
        "}",
        "",
        "// The separable kernel, one direction per dispatch.",
        "layout(push_constant) uniform Params {",
        "    ivec2 direction;",
        "    int radius;",
        "} params;",
        "",
        "const float weights[5] = float[](0.227027, 0.1945946, 0.1216216, 0.054054, 0.016216);",
        "",
        "shared vec4 tile[64 + 8];",
        "",
        "vec4 sample_at(ivec2 p) {",
        "    ivec2 size = textureSize(source, 0);",
        "    return texelFetch(source, clamp(p, ivec2(0), size - 1), 0);",
        "}",
        "",
        "vec4 blur(ivec2 p) {",
        "    vec4 sum = sample_at(p) * weights[0];",
        "    for (int i = 1; i < 5; ++i) {",
        "        sum += sample_at(p + params.direction * i) * weights[i];",
        "        sum += sample_at(p - params.direction * i) * weights[i];",
        "    }",
        "    return sum;",
        "}",
        "",
        "void store_blurred(ivec2 p) {",
        "    imageStore(target, p, blur(p));",
        "}",
    });
}

std::string material_source(Edit edit) {
    // After changes two lines, the signature and the body, so that the method returns a reference
    // from a BindGroupCache. The other seven lines are shared.
    const bool cached = edit == Edit::After;
    return join({
        "#include \"render/material.h\"",
        "",
        "namespace render {",
        "",
        cached ? "BindGroup& Material::bind_group(Device& device, BindGroupCache& cache) const {"
               : "BindGroup Material::bind_group(Device& device) const {",
        cached ? "    return cache.get_or_create(id_, [&] { return device.create_bind_group(layout_, textures_); });"
               : "    return device.create_bind_group(layout_, textures_);",
        "}",
        "",
        "} // namespace render",
    });
}

std::string shaper_source(Edit edit) {
    // After rounds the advance. Only that one line differs, so the diff is one line removed and
    // one added.
    const bool fixed = edit == Edit::After;
    return join({
        "#include \"text/shaper.h\"",
        "",
        "float advance(const Glyph& glyph, float scale) {",
        fixed ? "    return std::round(glyph.advance * scale);" : "    return glyph.advance * scale;",
        "}",
    });
}

// samples is written into both texture calls as decimal text, so targets_source(4) gives
// "Format::Rgba8, 4))," and "Format::Depth32, 4)) {}". A change of the sample count therefore
// changes exactly these two lines.
std::string targets_source(uint32_t samples) {
    return join({
        "#include \"render/targets.h\"",
        "",
        "namespace render {",
        "",
        "Targets::Targets(Device& device, Extent extent)",
        "    : color_(device.create_texture(extent, Format::Rgba8, " + std::to_string(samples) + ")),",
        "      depth_(device.create_texture(extent, Format::Depth32, " + std::to_string(samples) + ")) {}",
        "",
        "} // namespace render",
    });
}

// The tree of the first commit; the later ones change it file by file.
Files initial_files() {
    // A std::map orders the nine files by path, whatever order they are listed in here. The
    // pipeline files are not in this tree, and the GPU source is present under its adapter path.
    return {
        {"README.md", "# renderer\n\nA small real-time renderer on Lumen.\n"},
        {"vcpkg.json", manifest(ManifestAt::Legacy)},
        {"src/app.cpp", app_source(Edit::Before)},
        {"src/gpu/adapter.cpp", gpu_source(Edit::Before)},
        {"src/legacy/blit.cpp", blit_source()},
        {"src/render/material.cpp", material_source(Edit::Before)},
        {"src/render/scene.cpp", scene_text(SceneAt::FirstCommit)},
        {"src/render/targets.cpp", targets_source(1)},
        {"src/text/shaper.cpp", shaper_source(Edit::Before)},
    };
}

} // namespace gc::demo_content
