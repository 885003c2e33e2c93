#pragma once
// The renderer's built-in WGSL sources, translated for their pipeline
// layouts when the renderer is made.

#include <string_view>

namespace ostrel_render::shaders {

extern const std::string_view kLitSource;         // vs_main, fs_main
extern const std::string_view kShadowSource;      // vs_main (depth only)
extern const std::string_view kDebugLinesSource;  // vs_main, fs_main
extern const std::string_view kBloomSource;       // vs_main, fs_prefilter, fs_down, fs_up
extern const std::string_view kPostSource;        // vs_main, fs_main
extern const std::string_view kOverlaySource;     // vs_main, fs_main
extern const std::string_view kSpritesSource;     // vs_main, fs_alpha, fs_add

}  // namespace ostrel_render::shaders
