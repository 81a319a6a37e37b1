#pragma once
// The looping sequence GIF of one product across the scans of a run: the frames are the run's PNGs
// of the first artifact's product, oldest scan first, each with its own palette of at most 256 colours
// from the neural-net quantiser below.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "products/goes/product.hpp"
#include "products/goes/report_records.hpp"

namespace corvane_products::satellite::batch {

// Hundredths of a second as the GIF stores them: max(ms, 20) / 10, and 65535 from 655,360 ms on.
std::uint16_t gif_delay_centiseconds(std::uint32_t delay_ms);

// A palette of at most 256 colours learnt from RGB(A) pixels (alpha ignored) with Dekker's
// self-organising network; sample_factor 1 visits every pixel.
struct QuantisedImage {
  std::vector<std::array<std::uint8_t, 3>> palette;
  std::vector<std::uint8_t> indices;  // one per pixel
};
// The network learns one neuron at a time (portable), or eight (AVX2) or sixteen and thirty-two (AVX-512F
// and BW) at a time; the integer arithmetic is the same, and so is every palette and index (the tests
// compare them).
enum class NeuQuantKernels : std::uint8_t { Portable, Avx2, Avx512 };
bool neuquant_kernels_run_here(NeuQuantKernels kernels);
// The learning asks for Ctrl-C a hundred times over and throws corvane_core::Interrupted when told
// to stop. With the widest kernels the processor runs.
QuantisedImage quantise_rgba(std::span<const std::uint8_t> rgba, int sample_factor = 1);
// With the given kernels, or the portable ones where the processor cannot run them.
QuantisedImage quantise_rgba_with(std::span<const std::uint8_t> rgba, NeuQuantKernels kernels, int sample_factor = 1);

// A frame's 8-bit indices LZW-coded as giflib codes them, the bytes after the code size (clear codes,
// code widths and sub-blocks included).
std::vector<std::uint8_t> lzw_image_data(std::span<const std::uint8_t> indices);

// Written by the rule for outputs (corvane_core::write_output_file) once every frame is coded: a
// file at `gif_path` is replaced whole through a temporary, a device or a read FIFO receives the
// animation. A stop asked for while the frames are coded gives the interrupted error and writes
// nothing.
std::expected<std::filesystem::path, BoxedError> write_sequence_gif(
    std::span<const GoesSatelliteArtifact> artifacts, const std::filesystem::path& gif_path,
    std::uint32_t delay_ms);

}  // namespace corvane_products::satellite::batch
