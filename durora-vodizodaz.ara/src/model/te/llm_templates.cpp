// The families' template texts and text roads, kept together as data: one
// row of the switch per version, in the order of the version list.
#include "model/te/llm_templates.h"

namespace llm_templates {

// Maps a model version to the finished prompt text and the numbers that go with it. The constants
// hold fixed openings and closings; one switch picks and joins them around the user's text and
// fills an LLMRoad. Cases built with wrap record where the user's text lies, while those built
// with join leave that span at {0, 0}. Where count is set, start_idx is not final here: it or the
// lengths still have to be worked out by counting the tokens of count_text.
const char * const T1 = "<|im_start|>system\nGiven a user input that may include a text prompt alone, a text prompt with an image reference, or a text prompt with a video reference or a video reference alone, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable for video generation. Evaluate the level of detail in the user's input: if it is simple, enrich it by adding specifics about colors, shapes, sizes, textures, lighting, motion dynamics, camera movement, temporal progression, and spatial relationships to create vivid, concrete, and temporally coherent scenes to create vivid and concrete scenes. Please generate only the enhanced description for the prompt below and avoid including any additional commentary or evaluations:<|im_end|>\n<|im_start|>user\n";
const char * const T2 = "<|im_start|>system\nDescribe the key features of the input image (color, shape, size, texture, objects, background), then explain how the user's text instruction should alter or modify the image. Generate a new image that meets the user's requirements while maintaining consistency with the original input where appropriate.<|im_end|>\n<|im_start|>user\n";
const char * const T3 = "<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial relationships of the objects and background:<|im_end|>\n<|im_start|>user\n";
// Closes the system turn but opens no user turn, unlike its neighbours; the case that uses it adds
// T7 for that.
const char * const T4 = "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n";
const char * const T5 = "<|im_start|>system\nYou are a helpful assistant. Describe the video by detailing the following aspects:\n1. The main content and theme of the video.\n2. The color, shape, size, texture, quantity, text, and spatial relationships of the objects.\n3. Actions, events, behaviors temporal relationships, physical movement changes of the objects.\n4. background environment, light, style and atmosphere.\n5. camera angles, movements, and transitions used in the video.<|im_end|>\n<|im_start|>user\n";
const char * const T6 = "[SYSTEM_PROMPT]You are an AI that reasons about image descriptions. You give structured responses focusing on object relationships, object\nattribution and actions without speculation.[/SYSTEM_PROMPT][INST]";
const char * const T7 = "<|im_start|>user\n";
// T8 and T9 are bare sentences without turn markers, so the case that uses them adds the markers
// itself.
const char * const T8 = "You are a helpful assistant that generates high-quality images based on user instructions. The instructions are as follows.";
const char * const T9 = "Describe the key features of the input image (color, shape, size, texture, objects, background), then explain how the user's text instruction should alter or modify the image. Generate a new image that meets the user's requirements while maintaining consistency with the original input where appropriate.";
// Ends at the colon with no newline or space; the case that uses it puts a space before the user's
// text.
const char * const T10 = "<|im_start|>user\nDescribe the image by detailing the color, quantity, text, shape, size, texture, spatial relationships of the objects and background:";
// The date is literal text and is not filled in at run time. The case that uses this template has
// a fixed start_idx, so an edit that changes its token count would move the cut to the wrong
// place.
const char * const T11 = "<|start|>system<|message|>You are ChatGPT, a large language model trained by OpenAI.\nKnowledge cutoff: 2024-06\nCurrent date: 2026-05-26\n\nReasoning: medium\n\n# Valid channels: analysis, commentary, final. Channel must be included for every message.<|end|><|start|>developer<|message|># Instructions\n\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial relationships of the objects and background.\n\n<|end|><|start|>user<|message|>";
const char * const T12 = "<|im_start|>system\nAs an image editing expert, first analyze the content and attributes of the input image(s). Then, based on the user's editing instructions, clearly and precisely determine how to modify the given image(s), ensuring that only the specified parts are altered and all other aspects remain consistent with the original(s).<|im_end|>\n<|im_start|>user\n";
const char * const T13 = "<|im_start|>system\nAs an image captioning expert, generate a descriptive text prompt based on an image content, suitable for input to a text-to-image model.<|im_end|>\n<|im_start|>user\n";
// Used only as count_text; it never becomes part of a prompt built here.
const char * const T14 = "Given a user prompt, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable for image generation. Evaluate the level of detail in the user prompt:\n- If the prompt is simple, focus on adding specifics about colors, shapes, sizes, textures, and spatial relationships to create vivid and concrete scenes.\n- If the prompt is already detailed, refine and enhance the existing details slightly without overcomplicating.\nHere are examples of how to transform or refine prompts:\n- User Prompt: A cat sleeping -> Enhanced: A small, fluffy white cat curled up in a round shape, sleeping peacefully on a warm sunny windowsill, surrounded by pots of blooming red flowers.\n- User Prompt: A busy city street -> Enhanced: A bustling city street scene at dusk, featuring glowing street lamps, a diverse crowd of people in colorful clothing, and a double-decker bus passing by towering glass skyscrapers.\nPlease generate only the enhanced description for the prompt below and avoid including any additional commentary or evaluations:\nUser Prompt: ";
const char * const T15 = "<|end|><|start|>assistant<|channel|>analysis<|message|>Need to generate one image according to the description.<|end|><|start|>assistant<|channel|>final<|message|>";
const char * const C1 = "<|im_end|>\n<|im_start|>assistant\n";
// Holds an already closed think block, so generation would start after the reasoning; C3 below
// leaves the block open instead.
const char * const C2 = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
const char * const C3 = "<|im_end|>\n<|im_start|>assistant\n<think>\n";
const char * const C4 = "<|im_end|>\n";
const char * const C5 = "[/INST]";

} // namespace llm_templates

namespace {

using namespace llm_templates;

// Appended piece by piece (the + chain over a literal draws a false
// array-bounds warning from GCC 12).
std::string join(const std::string & a, const std::string & b, const std::string & c) {
    std::string out;
    // The full size is reserved first, so the three appends need no further allocation.
    out.reserve(a.size() + b.size() + c.size());
    out.append(a).append(b).append(c);
    return out;
}

// template + [prompt] + closing, the span marking the prompt.
void wrap(LLMRoad & road, const std::string & head, const std::string & prompt, const std::string & tail) {
    road.prompt     = join(head, prompt, tail);
    // The span is half open and counted in bytes, not in tokens or characters. With T7 as head (17
    // bytes) and the prompt "a cat", it is {17, 22}. It must come from the same head that goes
    // into the prompt, or it would mark template text as the user's.
    road.attn_range = { int(head.size()), int(head.size() + prompt.size()) };
}

} // namespace

// Fills only the fields in which a version differs from the LLMRoad defaults. The user's text is
// inserted as it is, with no escaping of turn markers that it may contain.
LLMRoad llm_text_road(ModelVersion version, const std::string & prompt, int64_t num_layers, int ref_images) {
    LLMRoad    r;
    const bool images = ref_images > 0;
    // Set before the switch and cleared only in the default case, so a new case does not have to
    // set it.
    r.known           = true;
    switch (version) {
    case VERSION_LINGBOT_VIDEO:
        r.prompt     = join(T1, prompt, C1);
        // start_idx stays 0 here, because it comes from counting the tokens of T1, the same text
        // that opens the prompt. The two uses of T1 must change together.
        r.count      = LLMRoadCount::START_PAD;
        r.count_text = T1;
        break;
    case VERSION_QWEN_IMAGE:
    case VERSION_QWEN_IMAGE_LAYERED:
    case VERSION_MAGE_FLOW:
        wrap(r, images ? T2 : T3, prompt, C1);
        // Template and cut belong together: T2 goes with 64 and T3 with 34. Changing one of the
        // two conditions alone would cut into the user's text or leave template tokens in the
        // context.
        r.start_idx = images ? 64 : 34;
        if (version == VERSION_MAGE_FLOW) {
            // The limit includes the tokens that are cut, so 2048 remain after the cut: 34 + 2048
            // = 2082 without images, 64 + 2048 = 2112 with them.
            r.max_length = size_t(r.start_idx) + 2048;
        }
        break;
    case VERSION_QWEN_IMAGE_2_1:
        // An empty prompt becomes a single space, so the marked span is never empty.
        wrap(r, join(T4, T7, ""), prompt.empty() ? std::string(" ") : prompt, C1);
        r.layers     = { int(num_layers) };
        r.count      = LLMRoadCount::START;
        // Only T4 is counted although the head is T4 and T7, so the tokens that open the user turn
        // stay in the context after the cut.
        r.count_text = T4;
        break;
    case VERSION_HUNYUAN_VIDEO:
        wrap(r, T5, prompt, C1);
        r.layers    = { 26 };
        r.start_idx = 98;
        break;
    case VERSION_FLUX2:
        wrap(r, T6, prompt, C5);
        r.layers   = { 10, 20, 30 };
        r.min_rows = 512;
        break;
    case VERSION_FLUX2_KLEIN:
        wrap(r, T7, prompt, C2);
        r.layers     = { 9, 18, 27 };
        r.pad_length = 512;
        break;
    case VERSION_MINIMAX_H3:
        // without media items the media text is empty
        r.prompt = prompt;
        r.layers = { 50 };
        break;
    case VERSION_Z_IMAGE:
    case VERSION_Z_IMAGE_L2P:
        r.layers = { 35 };
        // Without images this is a plain user turn and the span marks the prompt. With images the
        // user's text moves into extra_prompts, so the span stays {0, 0}.
        if (!images) {
            wrap(r, T7, prompt, C1);
            break;
        }
        // the images sit between the vision markers of the extra prompts
        r.prompt = "<|im_start|>user\n<|vision_start|>";
        // The first image follows r.prompt, so the loop starts at 1 and adds one separator for
        // each further image. Two images give three extra prompts: the separator, the piece with
        // the user's text, and the closing piece; in general there are ref_images + 1.
        for (int i = 1; i < ref_images; ++i) {
            r.extra_prompts.push_back("<|vision_end|><|vision_start|>");
        }
        // This piece ends by opening another vision marker after the assistant turn starts, and
        // the last piece closes it. Their order must therefore not change.
        r.extra_prompts.push_back(join("<|vision_end|>", prompt, "<|im_end|>\n<|im_start|>assistant\n<|vision_start|>"));
        r.extra_prompts.push_back("<|vision_end|><|im_end|>");
        break;
    case VERSION_DAROZ_IMAGE: {
        // True for an empty prompt as well as one of spaces, tabs and line breaks only, since both
        // give npos.
        const bool  blank  = prompt.find_first_not_of(" \t\r\n") == std::string::npos;
        // T9 is chosen for a blank prompt even without images; T8 needs both real text and no
        // images.
        const char * system = blank || images ? T9 : T8;
        // The head's length depends on the chosen sentence, and wrap measures the joined head, so
        // the span fits either one. C4 ends the user turn without opening an assistant turn.
        wrap(r, join("<|im_start|>system\n", system, "<|im_end|>\n<|im_start|>user\n"), prompt, C4);
        break;
    }
    case VERSION_OVIS_IMAGE:
        // The added space is part of the middle argument, so the span includes it and starts one
        // byte before the user's text.
        wrap(r, T10, join(" ", prompt, ""), C2);
        r.start_idx  = 28;
        // 284 is the cut of 28 plus 256.
        r.pad_length = 284;
        break;
    case VERSION_ERNIE_IMAGE:
        wrap(r, "", prompt, "");
        r.layers = { 25 };
        break;
    case VERSION_RUZA:
        wrap(r, T11, prompt, T15);
        r.layers     = { 6, 12, 18, 24 };
        r.start_idx  = 97;
        r.max_length = 512;
        break;
    case VERSION_LONGCAT_IMAGE:
        wrap(r, images ? T12 : T13, prompt, C1);
        r.start_idx    = images ? 67 : 36;
        // Both lengths are the cut plus 512: 67 + 512 = 579 and 36 + 512 = 548. A change to one
        // start_idx needs the same change here.
        r.pad_length   = images ? 579 : 548;
        r.split_quotes = true;
        break;
    case VERSION_PID:
        wrap(r, "", join(" ", prompt, ""), "");
        r.count      = LLMRoadCount::PID;
        // The counted text is not in the prompt, so this count gives lengths and not a position
        // within the prompt.
        r.count_text = T14;
        break;
    case VERSION_IDEOGRAM4:
        r.prompt = join(T7, prompt, C1);
        // Every third layer from 1 to 34, then 36, which breaks the step of three.
        r.layers = { 1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 36 };
        break;
    case VERSION_SEFI_IMAGE:
        wrap(r, T7, prompt, C1);
        r.layers     = { 9, 18, 27 };
        r.pad_length = 1024;
        break;
    case VERSION_KREA2:
        wrap(r, T3, prompt, C1);
        r.layers    = { 2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35 };
        // The same cut as the other fixed case that opens with T3, so an edit to T3 affects both.
        r.start_idx = 34;
        break;
    case VERSION_RIRI_3B:
        wrap(r, T3, prompt, "");
        r.layers     = { 2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35 };
        // The closing is kept apart from the prompt, which therefore ends with the user's text.
        r.suffix     = C1;
        // Equal to the 300 that the RIRI count adds to the token count of T3 for max_length, so
        // the two numbers belong together.
        r.min_rows   = 300;
        r.mask_out   = true;
        r.count      = LLMRoadCount::RIRI;
        r.count_text = T3;
        break;
    case VERSION_FLUX3_IMAGE_KLEIN:
        wrap(r, T7, prompt, C1);
        r.layers     = { 4, 8, 12, 16, 20, 24, 28, 32 };
        r.max_length = 4096;
        break;
    case VERSION_MOSS_IMAGE:
        // C3 leaves the think block open at the end of the prompt.
        r.prompt     = join(T7, prompt, C3);
        r.max_length = 4096;
        break;
    case VERSION_FIBO2_EDIT:
        // without reference images the placeholder expands to nothing more
        wrap(r, T7, prompt, C1);
        r.layers = { 5, 7, 9, 11, 13, 16, 18, 20, 22, 24, 27, 29, 31, 33, 35 };
        break;
    default:
        // The other fields keep their defaults, with an empty prompt, so a caller has to test
        // known before using them.
        r.known = false;
        break;
    }
    return r;
}
