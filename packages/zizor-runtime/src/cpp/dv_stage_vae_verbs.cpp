// The image autoencoder verbs: "vae_encode" turns 8-bit pictures into
// latents, "vae_decode" turns a picture latent into 8-bit pixels. Every
// refusal of the request comes before any frame is emitted and before the
// call's accounting opens; a failed graph leaves the accounting open.

#include "dv_stage_impl.h"
#include "dv_stage_payload.h"
#include "dv_stage_vae.h"

#include "core/image_convert.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zedudud {

using dvproto::error_frame;

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    // The count is taken in nanoseconds and divided as a double, so the fraction survives: 1234567
    // ns gives 1.234567 ms.
    return (double) std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
               .count() /
           1e6;
}

bool read_tiling(const std::string & json, const Stage & stage, const char * verb, dv_tiling_params_t & out,
                 dvproto::Frame & refusal) {
    try {
        // A tile size in latent cells needs the family's pixels-per-cell factor; a stage without a
        // family falls back to 16. If parse_tiling throws, the assignment does not happen and out
        // keeps the caller's value.
        out = parse_tiling(json, stage.family ? stage.family->latent_scale : 16);
        return true;
    } catch (const std::runtime_error & e) {
        // The catch covers std::runtime_error and its subclasses; an exception of another type
        // passes through to the caller.
        refusal = error_frame(std::string(verb) + ": " + e.what());
        return false;
    }
}

namespace {

std::string u64s(uint64_t v) {
    return std::to_string(v);
}

}  // namespace

std::string vae_decode_failure(const std::string & detail) {
    std::string message = "vae_decode: the VAE decode graph failed";
    // The logged error is asked for only when the caller has no detail of its own, so a precise
    // reason from the clip callbacks is not replaced by an older log line.
    const std::string tail = detail.empty() ? dvproto::last_logged_error() : detail;
    return tail.empty() ? message : message + ": " + tail;
}

// Checks the request, turns its bytes into a float tensor of the family's channel count, runs the
// adapter's encode under a progress scope and replies with the latents. One picture and a clip
// differ only in how the tensor is filled.
dvproto::Frame Registry::Impl::vae_encode(const std::string & json, const uint8_t * payload, size_t size,
                                          const dvproto::Emit & emit) {
    dvproto::Frame               refusal;
    bool                         failed = false;
    // The shared pointer is held for the whole call, so the stage reference taken from it below
    // stays valid until the reply is built.
    const std::shared_ptr<Stage> held   = require(json, "vae", refusal, failed);
    if (failed) {
        return refusal;
    }
    Stage & stage = *held;
    if (stage.vae_decode_only) {
        return error_frame("vae_encode: stage '" + stage.id +
                           "' was loaded with vaeDecodeOnly=true, so the diffusion engine never built the encoder");
    }
    // A missing width or height reads as 0 and is refused below, while channels, byteOffset and
    // frames have usable defaults: a tightly described request is one RGB picture at the start of
    // the payload.
    const int32_t width       = dvproto::json_i32(json, "width", 0);
    const int32_t height      = dvproto::json_i32(json, "height", 0);
    const int32_t channels    = dvproto::json_i32(json, "channels", 3);
    const int64_t byte_offset = dvproto::json_i64(json, "byteOffset", 0);
    const int64_t frames      = dvproto::json_i64(json, "frames", 1);
    if (width == 0 || height == 0) {
        return error_frame("vae_encode: needs width and height");
    }
    if (channels != 3 && channels != 4) {
        return error_frame("vae_encode: channels must be 3 or 4");
    }
    if (frames < 1 || frames > 257) {
        return error_frame("vae_encode: frames must be 1..257, got " + std::to_string(frames));
    }
    IStagedAutoencoder & ae = *stage.autoencoder;
    if (frames >= 2 && !ae.encodes_video()) {
        return error_frame("vae_encode: this family's VAE encodes one picture at a time; it was sent " +
                           std::to_string(frames) + " frames");
    }
    // A negative width or height reads as a very large picture; a count that
    // does not fit in 64 bits is refused here, before any allocation.
    const uint64_t w = (uint32_t) width;
    const uint64_t h = (uint32_t) height;
    uint64_t       count = 0;
    // The product is built one factor at a time so that the first overflow stops it. Width and
    // height of -1 read as 4294967295 each; their product still fits in 64 bits, but times 3
    // channels it does not, and the request is refused.
    if (__builtin_mul_overflow(w, h, &count) || __builtin_mul_overflow(count, (uint64_t) frames, &count) ||
        __builtin_mul_overflow(count, (uint64_t) channels, &count)) {
        return error_frame("vae_encode: width " + u64s(w) + " and height " + u64s(h) +
                           " give a byte count that does not fit in 64 bits");
    }
    const uint64_t offset = (uint64_t) byte_offset;
    // The offset is compared before it is subtracted, since the unsigned difference would
    // otherwise wrap. With size 100, offset 90 and count 12, the 10 bytes left are too few. A
    // negative byteOffset becomes a huge unsigned value and fails the same test.
    if (payload == nullptr || size == 0 || (uint64_t) size < offset || (uint64_t) size - offset < count) {
        return error_frame("vae_encode: the image runs past the end of the payload");
    }
    dv_tiling_params_t tiling{};
    // Tiling is read before the pixel buffer is allocated, so a bad tiling member costs no memory.
    if (!read_tiling(json, stage, "vae_encode", tiling, refusal)) {
        return refusal;
    }

    // Each pixel's samples adapted to the family's encoder: a missing
    // sample is 255, an extra one is dropped.
    const int32_t          c_out  = stage.family ? stage.family->image_channels : 3;
    const uint64_t         pixels = w * h * (uint64_t) frames;
    std::vector<uint8_t>   buffer(pixels * (uint64_t) c_out);
    const uint8_t *        src = payload + offset;
    for (uint64_t p = 0; p < pixels; ++p) {
        for (int32_t k = 0; k < c_out; ++k) {
            // With 3 channels sent and 4 wanted, the pixel 10, 20, 30 becomes 10, 20, 30, 255;
            // with 4 sent and 3 wanted, the fourth sample is skipped because p still advances by
            // the sent channel count.
            buffer[p * c_out + k] = k < channels ? src[p * channels + k] : 255;
        }
    }
    HostTensor input;
    // The stride between pictures counts the adapted channels, not the sent ones, because it
    // indexes buffer. For 64x32 with 3 channels it is 6144, so picture 2 starts at byte 12288.
    const uint64_t picture_bytes = w * h * (uint64_t) c_out;
    if (frames == 1) {
        input = dv_image_to_tensor({ (uint32_t) w, (uint32_t) h, (uint32_t) c_out, buffer.data() }, -1, -1, true);
    } else {
        // The clip tensor keeps frames as its third axis and channels as its fourth, while the
        // converted pictures come one at a time with their planes back to back; the loop below
        // reorders them.
        input = HostTensor({ (int64_t) w, (int64_t) h, frames, c_out, 1 });
        float * dst = input.data();
        for (int64_t i = 0; i < frames; ++i) {
            const HostTensor one = dv_image_to_tensor(
                { (uint32_t) w, (uint32_t) h, (uint32_t) c_out, buffer.data() + i * picture_bytes }, -1, -1, true);
            // Plane c of picture i goes to frame slot i of plane c.
            const uint64_t plane = w * h;
            for (int32_t c = 0; c < c_out; ++c) {
                // With 5 frames, plane 1 of picture 2 lands in slot 1 * 5 + 2 = 7. All frames of
                // one channel therefore lie together, as the tensor's axis order requires.
                std::memcpy(dst + ((uint64_t) c * frames + i) * plane, one.data() + c * plane, plane * sizeof(float));
            }
        }
    }
    // Assigning an empty vector gives the storage back, which clear() would not do, so the 8-bit
    // copy does not take up memory while the graph runs.
    buffer = std::vector<uint8_t>();

    report_start(stage, "vae_encode", json, emit);
    const ScratchBaseline baseline = begin_call(stage);
    // The clock starts after the report and begin_call, so evalMs covers the encode and not the
    // setup before it.
    const auto            start    = std::chrono::steady_clock::now();
    HostTensor            latents;
    {
        // The inner block ends the scope right after the encode, which puts the runtime's earlier
        // progress callback back before a reply of either kind is built.
        TileProgress scope("vae_encode", stage.id, emit);
        latents = ae.encode(stage.n_threads, input, tiling);
    }
    const double eval_ms = elapsed_ms(start);
    // An empty tensor is how the adapter reports a failed graph. The reason, if there is one,
    // comes from the log.
    if (latents.empty()) {
        const std::string logged = dvproto::last_logged_error();
        return error_frame("vae_encode: the VAE encode graph failed" + (logged.empty() ? std::string() : ": " + logged));
    }
    finish_call(held, baseline);
    const std::string extra = vram_delta_json("peakVramMb", "peakVramSource", stage.free_before_load, stage.free_low) +
                              activation_json(stage.weights.get()) + cpu_fallback_json();
    // Further tensors the adapter kept from this encode are taken out here and travel in the same
    // reply as the latents.
    return result_frame_with_extras(stage.id, "latents", "vae_encode", latents, eval_ms, extra,
                                    ae.take_extra_outputs());
}

// Checks the latent's layout, copies it out of the payload and decodes it: a picture here as one
// tensor, a clip through decode_clip, which receives it in pieces. The two layouts hold their
// channels on different axes, hence the separate checks.
dvproto::Frame Registry::Impl::vae_decode(const std::string & json, const uint8_t * payload, size_t size,
                                          const dvproto::Emit & emit) {
    dvproto::Frame               refusal;
    bool                         failed = false;
    const std::shared_ptr<Stage> held   = require(json, "vae", refusal, failed);
    if (failed) {
        return refusal;
    }
    Stage &     stage = *held;
    InputTensor in = latents_input(json);
    const StagedFamily & family = *stage.family;
    // The presence of the member, not its value, selects the clip path: "latentT" of 0 is still a
    // video request and is refused below.
    const bool           video  = dvproto::json_has(json, "latentT");
    if (video) {
        const int64_t latent_t = dvproto::json_i64(json, "latentT", 0);
        if (in.shape.size() != 4) {
            return error_frame("vae_decode: a video latent's shape must be [w, h, latentT, channels]");
        }
        // In a video latent the channels are the fourth extent, after the frames; in a picture
        // latent they are the third, before the batch.
        if (in.shape[3] != family.latent_channels) {
            return error_frame(std::string("vae_decode: a '") + family.name + "' latent has " +
                               std::to_string(family.latent_channels) + " channels, got " +
                               std::to_string(in.shape[3]));
        }
        // The frame count is sent twice, as latentT and as the third extent, and both must agree:
        // latentT 9 with shape [60, 34, 8, 16] is refused.
        if (latent_t <= 0 || in.shape[2] != latent_t) {
            return error_frame("vae_decode: latentT " + std::to_string(latent_t) + " but the latent holds " +
                               std::to_string(in.shape[2]) + " frames");
        }
    } else {
        if (in.shape.size() != 4) {
            return error_frame("vae_decode: shape must be [w, h, channels, batch]");
        }
        if (in.shape[2] != family.latent_channels) {
            return error_frame(std::string("vae_decode: a '") + family.name + "' latent has " +
                               std::to_string(family.latent_channels) + " channels, got " +
                               std::to_string(in.shape[2]));
        }
        // Only one picture reaches the reply: a larger batch would lose the rest.
        if (in.shape[3] != 1) {
            return error_frame("vae_decode: a picture latent holds one picture, got batch " +
                               std::to_string(in.shape[3]));
        }
    }
    dv_tiling_params_t tiling{};
    if (!read_tiling(json, stage, "vae_decode", tiling, refusal)) {
        return refusal;
    }
    HostTensor  latent;
    std::string error;
    if (!materialise_input(in, payload, size, latent, error)) {
        return error_frame("vae_decode: " + error);
    }
    // This has to follow materialise_input, the last reader of payload in this call; the pointer
    // must not be used below this line.
    dvproto::release_request_payload();
    if (video) {
        std::vector<int64_t> shape = latent.shape();
        // The clip gains a trailing extent of 1, so [60, 34, 9, 16] becomes [60, 34, 9, 16, 1].
        // The samples stay where they are.
        shape.push_back(1);
        latent.reshape_(shape);
    }

    report_start(stage, "vae_decode", json, emit);
    const ScratchBaseline baseline = begin_call(stage);
    const auto            start    = std::chrono::steady_clock::now();
    if (video) {
        // The call's accounting is already open and the clock is running, so both are handed on;
        // decode_clip closes the accounting itself when it succeeds.
        return decode_clip(held, baseline, start, latent, tiling, emit);
    }
    HostTensor            pixels;
    {
        TileProgress scope("vae_decode", stage.id, emit);
        pixels = stage.autoencoder->decode(stage.n_threads, latent, tiling);
    }
    if (pixels.empty()) {
        return error_frame(vae_decode_failure(""));
    }
    const double eval_ms = elapsed_ms(start);
    // The accounting closes before the pixels are packed, so a packing failure below still leaves
    // it closed, and evalMs leaves the packing out.
    finish_call(held, baseline);

    // A result without four extents is replaced by an empty image, whose null data takes the same
    // refusal as a failed conversion.
    dv_image_t image = pixels.shape().size() == 4 ? tensor_to_dv_image(pixels, 0) : dv_image_t{};
    if (image.data == nullptr) {
        return error_frame("vae_decode: could not pack the image");
    }
    dvproto::Frame out;
    const size_t   bytes = (size_t) image.width * image.height * image.channel;
    // The converted image owns a separate buffer that this function must free; its bytes are
    // copied into the reply first, and nothing between the copy and the free returns early.
    out.payload.assign(image.data, image.data + bytes);
    std::free(image.data);
    out.json = "{\"type\":\"stage_result\",\"stageId\":\"" + dvproto::escape_json(stage.id) +
               "\",\"name\":\"image\",\"phase\":\"vae_decode\",\"dtype\":\"u8\",\"width\":" + u64s(image.width) +
               ",\"height\":" + u64s(image.height) + ",\"channels\":" + u64s(image.channel) +
               ",\"evalMs\":" + f2s(eval_ms, 3) +
               vram_delta_json("peakVramMb", "peakVramSource", stage.free_before_load, stage.free_low) +
               activation_json(stage.weights.get()) + cpu_fallback_json() + "}";
    return out;
}

bool pack_frame_rows(const HostTensor & tensor, int32_t rows, int64_t first_row, int64_t frame_rows,
                     uint8_t * destination) {
    const std::vector<int64_t> & e = tensor.shape();
    if (e.size() != 5 || e[2] < 1) {
        // A tensor with no frames has nothing to pack and counts as success, provided it has five
        // extents; any other rank fails.
        return e.size() == 5;
    }
    // Never read past the tensor's own rows.
    if (rows < 0 || rows > e[1]) {
        return false;
    }
    const uint64_t row_bytes = (uint64_t) e[0] * (uint64_t) e[3];
    for (int64_t i = 0; i < e[2]; ++i) {
        // Frame i is converted with all the rows the tensor holds, and the copy below then takes
        // the first `rows` of them.
        dv_image_t picture = tensor_to_dv_image(tensor, (int) i);
        if (picture.data == nullptr) {
            return false;
        }
        // Frames lie one after another in the clip, so the band goes to a different place in each.
        // With 480 rows per frame and first_row 64, frame 2 starts at row 64 + 2 * 480 = 1024.
        std::memcpy(destination + (uint64_t) (first_row + i * frame_rows) * row_bytes, picture.data,
                    (size_t) ((uint64_t) rows * row_bytes));
        std::free(picture.data);
    }
    return true;
}

namespace {

// One clip decode's state, shared by reference with the callback.
struct ClipState {
    std::string          error;
    std::vector<uint8_t> payload;
    int64_t              width         = 0;
    int64_t              frames        = 0;
    int64_t              channels      = 0;
    // Set by decode_clip before the decode starts, because open() needs it to size the buffer.
    int64_t              rows_total    = 0;
    int64_t              rows_handed   = 0;
    int64_t              frames_handed = 0;

    // The clip buffer at the first delivery.
    void open(int64_t w, int64_t f, int64_t c) {
        width    = w;
        frames   = f;
        channels = c;
        uint64_t bytes = 0;
        if (w > 0 && f > 0 && c > 0 && rows_total > 0 &&
            !__builtin_mul_overflow((uint64_t) f * (uint64_t) rows_total, (uint64_t) w * (uint64_t) c, &bytes)) {
            payload.assign((size_t) bytes, 0);
        }
    }
    uint64_t frame_bytes() const { return (uint64_t) width * (uint64_t) rows_total * (uint64_t) channels; }
    bool     opened = false;

    // Accepts rows r to r + n of all frames at once and packs them into their place in every
    // frame.
    bool on_rows(const HostTensor & band, int64_t r, int64_t n) {
        const std::vector<int64_t> & e = band.shape();
        if (e.size() != 5) {
            error = "the video decode returned no frame axis";
            return false;
        }
        if (!opened) {
            // The flag is set before open() runs, so a buffer that could not be sized is not tried
            // again by a later delivery.
            opened = true;
            open(e[0], e[2], e[3]);
        }
        const int64_t end = r + n;
        // Bands 0..64 and then 64..128 are accepted; a second band starting at 80 or at 32 is
        // refused, since r must equal the rows already packed.
        if (n < 1 || r != rows_handed || end > rows_total || e[0] != width || e[2] != frames || e[3] != channels ||
            payload.empty()) {
            error = "the decode handed over rows " + std::to_string(r) + ".." + std::to_string(end) + " of " +
                    std::to_string(rows_total) + " after row " + std::to_string(rows_handed);
            return false;
        }
        if (!pack_frame_rows(band, (int32_t) n, r, rows_total, payload.data())) {
            error = "could not pack rows " + std::to_string(r) + ".." + std::to_string(end);
            return false;
        }
        rows_handed = end;
        return true;
    }

    // Accepts whole frames from f onward. The clip is sized for the announced total, which may
    // turn out larger than what arrives; decode_clip trims the rest.
    bool on_frames(const HostTensor & chunk, int64_t f, int64_t total) {
        const std::vector<int64_t> & e = chunk.shape();
        if (e.size() != 5) {
            error = "the video decode returned no frame axis";
            return false;
        }
        if (!opened) {
            opened = true;
            open(e[0], total, e[3]);
        }
        const int64_t t = e[2];
        if (f != frames_handed || t < 1 || f + t > frames || e[0] != width || e[1] != rows_total ||
            e[3] != channels || payload.empty()) {
            error = "the decode handed over frames " + std::to_string(f) + ".." + std::to_string(f + t) + " of " +
                    std::to_string(frames) + " after frame " + std::to_string(frames_handed);
            return false;
        }
        // A chunk holds full frames, so rows start at 0 and the destination is moved by f frames
        // instead.
        if (!pack_frame_rows(chunk, (int32_t) e[1], 0, e[1], payload.data() + (uint64_t) f * frame_bytes())) {
            error = "could not pack frames " + std::to_string(f) + ".." + std::to_string(f + t);
            return false;
        }
        frames_handed = f + t;
        return true;
    }
};

}  // namespace

// Runs the adapter's streaming decode with a callback that packs each piece into one clip buffer,
// so the whole clip does not have to exist as a float tensor here. Afterwards it checks that
// enough arrived and sends the buffer as the reply.
dvproto::Frame Registry::Impl::decode_clip(const std::shared_ptr<Stage> & held, const ScratchBaseline & baseline,
                                           std::chrono::steady_clock::time_point start, const HostTensor & latent,
                                           const dv_tiling_params_t & tiling, const dvproto::Emit & emit) {
    Stage &              stage = *held;
    IStagedAutoencoder & ae    = *stage.autoencoder;
    ClipState            clip;
    // The pixel height comes from the latent's second extent: 34 latent rows at a scale factor of
    // 16 give 544 rows.
    clip.rows_total = latent.shape()[1] * (int64_t) ae.scale_factor();
    const bool rows = ae.streams_rows();
    if (!rows && !ae.streams_frames()) {
        return error_frame("vae_decode: stage '" + stage.id +
                           "' would decode the clip as one tensor, which past 2 GiB a wasm32 heap cannot allocate; a "
                           "video VAE hands its clip over in rows or in frames");
    }
    // An adapter that offers both ways is driven by frames.
    const bool by_frames = ae.streams_frames();
    bool       ok        = false;
    {
        TileProgress scope("vae_decode", stage.id, emit);
        if (by_frames) {
            ok = ae.decode_frames(stage.n_threads, latent, tiling,
                                  [&](const HostTensor & c, int64_t f, int64_t n) { return clip.on_frames(c, f, n); });
        } else {
            ok = ae.decode_rows(stage.n_threads, latent, tiling,
                                [&](const HostTensor & b, int64_t r, int64_t n) { return clip.on_rows(b, r, n); });
        }
    }
    if (ok && clip.error.empty()) {
        // A short frame count is tolerated as long as one frame came, because the clip simply ends
        // earlier. Missing rows are not: they would leave a zero-filled strip in every frame.
        if (by_frames && clip.frames_handed == 0) {
            clip.error = "the decode handed over no frames";
        } else if (!by_frames && clip.rows_handed != clip.rows_total) {
            clip.error = "the decode handed over " + std::to_string(clip.rows_handed) + " of " +
                         std::to_string(clip.rows_total) + " rows";
        }
    }
    if (!ok || !clip.error.empty()) {
        // When the decode fails without a callback having set a reason, the error is empty and the
        // last logged error stands in for it.
        return error_frame(vae_decode_failure(clip.error));
    }
    if (by_frames) {
        clip.frames = clip.frames_handed;
        // Shrinks the buffer to the frames that came: 81 announced and 77 delivered keeps 77. It
        // cannot grow, since on_frames refuses a chunk that ends past the announced total.
        clip.payload.resize((size_t) ((uint64_t) clip.frames * clip.frame_bytes()));
    }
    const double eval_ms = elapsed_ms(start);
    finish_call(held, baseline);
    dvproto::Frame out;
    out.json = "{\"type\":\"stage_result\",\"stageId\":\"" + dvproto::escape_json(stage.id) +
               "\",\"name\":\"frames\",\"phase\":\"vae_decode\",\"dtype\":\"u8\",\"width\":" +
               std::to_string(clip.width) + ",\"height\":" + std::to_string(clip.rows_total) +
               ",\"channels\":" + std::to_string(clip.channels) + ",\"frames\":" + std::to_string(clip.frames) +
               ",\"evalMs\":" + f2s(eval_ms, 3) +
               vram_delta_json("peakVramMb", "peakVramSource", stage.free_before_load, stage.free_low) +
               activation_json(stage.weights.get()) + cpu_fallback_json() + "}";
    // The buffer is moved rather than copied, so a second clip-sized allocation is avoided; the
    // JSON above must be finished first only in what it reads from clip's counters.
    out.payload = std::move(clip.payload);
    return out;
}

}  // namespace zedudud
