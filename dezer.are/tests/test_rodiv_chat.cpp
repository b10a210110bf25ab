// Built-in chat formats, byte for byte: the name table with its numbers, the
// detection order of the marker rules (with the cases where an earlier rule
// shadows a later one or a rule falls through), every format's text for one
// conversation, the stateful formats' turn handling, and the C entry points'
// buffer, length and error contracts.
//
// The expected texts are written out by hand from the formats' definitions;
// none is produced by the code under test.
#include "rodiv-chat.h"
#include "rodiv_test_util.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace test_rodiv_chat {

namespace {

// The built-in names and the numbers the enumeration gives them.
struct named_value {
    const char * name;
    // Held as a plain int because the tests cast the enumerator before comparing, so a renumbered
    // format shows up as a wrong number.
    int value;
};

// The numbers run from 0 to 54 with 45 left out, which makes 54 entries. The format with number 45
// has no built-in name and is reached through its marker text, as the detection cases show with
// "<|endofuserprompt|>".
const named_value k_names[] = {
    { "chatml", 0 },          { "rodiv2", 1 },          { "rodiv2-sys", 2 },         { "rodiv2-sys-bos", 3 },
    { "rodiv2-sys-strip", 4 }, { "mistral-v1", 5 },     { "mistral-v3", 6 },         { "mistral-v3-tekken", 7 },
    { "mistral-v7", 8 },      { "mistral-v7-tekken", 9 }, { "phi3", 10 },            { "phi4", 11 },
    { "falcon3", 12 },        { "zephyr", 13 },         { "monarch", 14 },           { "gemma", 15 },
    { "orion", 16 },          { "openchat", 17 },       { "vicuna", 18 },            { "vicuna-orca", 19 },
    { "deepseek", 20 },       { "deepseek2", 21 },      { "deepseek3", 22 },         { "deepseek-ocr", 23 },
    { "command-r", 24 },      { "rodiv3", 25 },         { "chatglm3", 26 },          { "chatglm4", 27 },
    { "glmedge", 28 },        { "minicpm", 29 },        { "exaone3", 30 },           { "exaone4", 31 },
    { "exaone-moe", 32 },     { "rwkv-world", 33 },     { "granite", 34 },           { "granite-4.0", 35 },
    { "granite-4.1", 36 },    { "gigachat", 37 },       { "megrez", 38 },            { "yandex", 39 },
    { "bailing", 40 },        { "bailing-think", 41 },  { "bailing2", 42 },          { "rodiv4", 43 },
    { "smolvlm", 44 },        { "hunyuan-moe", 46 },    { "gpt-oss", 47 },           { "hunyuan-dense", 48 },
    { "hunyuan-vl", 49 },     { "kimi-k2", 50 },        { "seed_oss", 51 },          { "grok-2", 52 },
    { "pangu-embedded", 53 }, { "solar-open", 54 },
};

// Ties the table above to the library's own name map in both directions: the sizes must agree, and
// each listed name must give its number. A format added to the library without a row here fails
// the size check.
TEST(RodivChat, NamesHaveTheirValues) {
    ASSERT_EQ(std::size(k_names), 54u);
    ASSERT_EQ(llm_chat_templates().size(), 54u);
    // The unknown value sits one past the last format, 54, so adding a format at the end moves it
    // and has to be reflected in the detection cases that expect 55.
    EXPECT_EQ(int(LLM_CHAT_TEMPLATE_UNKNOWN), 55);
    for (const auto & n : k_names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(int(llm_chat_template_from_str(n.name)), n.value);
        // Detection accepts a bare built-in name as well as template text, so both entry points
        // must give the same number for it.
        EXPECT_EQ(int(llm_chat_detect_template(n.name)), n.value);
    }
    // The direct lookup throws for a name it does not hold, the empty one included. Detection
    // reports the same kind of input as the unknown value instead.
    EXPECT_THROW(llm_chat_template_from_str("chatml2"), std::out_of_range);
    EXPECT_THROW(llm_chat_template_from_str(""), std::out_of_range);
}

struct detect_case {
    const char * name;
    std::string text;
    // The format number, with 55 standing for no match.
    int expected;
};

// Each text holds just the markers a rule looks for, so a case fails when a rule is moved, widened
// or narrowed. Pairs that differ by one marker show which rule wins: "<|im_start|>" alone gives 0,
// and adding "<|im_sep|>" gives 11.
TEST(RodivChat, DetectionFollowsTheRuleOrder) {
    // Some rows pin exact spelling. With "[AVAILABLE_TOOLS]", the text " [INST]" gives 5, a quoted
    // "[INST]" gives 7 and a plain one gives 6. The orion rule matches a backslash followed by n
    // as it stands in template source, so real line feeds give 55. A group whose inner markers do
    // not match passes on to later rules: "<|assistant|>" with "<start_of_turn>" ends at 15.
    const detect_case cases[] = {
        { "empty", "", 55 },
        { "capital name", "CHATML", 55 },
        { "plain text", "{{ messages }}", 55 },
        { "im_start", "x<|im_start|>y", 0 },
        { "im_start beats inst", "<|im_start|>[INST]", 0 },
        { "im_sep", "<|im_start|><|im_sep|>", 11 },
        { "end of utterance", "<|im_start|><end_of_utterance>", 44 },
        { "unknown mistral name", "mistral-v2", 1 },
        { "mistral prefix v7", "mistral[SYSTEM_PROMPT]", 8 },
        { "system prompt", "[INST][SYSTEM_PROMPT]", 8 },
        { "system message concat", "' [INST] ' + system_message", 5 },
        { "tools with spaced inst", "[AVAILABLE_TOOLS] [INST]", 5 },
        { "tools with quoted inst", "[AVAILABLE_TOOLS]\"[INST]\"", 7 },
        { "tools alone", "[AVAILABLE_TOOLS][INST]", 6 },
        { "strip", "[INST] content.strip()", 4 },
        { "bos inst", "bos_token + '[INST]", 3 },
        { "sys block", "[INST]<<SYS>>", 2 },
        { "bare inst", "[INST]", 1 },
        { "assistant end", "<|assistant|><|end|>", 10 },
        { "assistant gmask", "<|assistant|>[gMASK]<sop>", 27 },
        { "tool declare", "<|assistant|><|user|><|tool_declare|>", 32 },
        { "falcon", "<|assistant|><|user|></s>", 12 },
        { "assistant and user", "<|assistant|><|user|>", 28 },
        { "assistant alone", "<|assistant|>", 55 },
        { "assistant falls through", "<|assistant|><start_of_turn>", 15 },
        { "gmask sop", "[gMASK]<sop>", 27 },
        { "glmedge markers", "<|{{ item['role'] }}|><|begin_of_image|>", 28 },
        { "zephyr", "<|user|><|endoftext|>", 13 },
        { "monarch", "bos_token + message['role']", 14 },
        { "gemma", "<start_of_turn>", 15 },
        { "gemma before openchat", "<start_of_turn>GPT4 Correct ", 15 },
        { "orion", "'\\n\\nAssistant: ' + eos_token", 16 },
        { "orion with real line feeds", "'\n\nAssistant: ' + eos_token", 55 },
        { "openchat", "GPT4 Correct ", 17 },
        { "vicuna", "USER: ASSISTANT: ", 18 },
        { "vicuna orca", "SYSTEM: USER: ASSISTANT: ", 19 },
        { "deepseek", "### Instruction:<|EOT|>", 20 },
        { "command-r", "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>", 24 },
        { "header ids", "<|start_header_id|><|end_header_id|>", 25 },
        { "gmask without brackets", "[gMASK]sop", 26 },
        { "minicpm", "<用户>", 29 },
        { "deepseek2", "'Assistant: ' + message['content'] + eos_token", 21 },
        { "deepseek3", "<｜Assistant｜><｜User｜><｜end▁of▁sentence｜>", 22 },
        { "deepseek3 ascii bars", "<|Assistant|><|User|><|end▁of▁sentence|>", 55 },
        { "exaone3", "[|system|][|assistant|][|endofturn|]", 30 },
        { "exaone4", "[|system|][|assistant|][|endofturn|][|tool|]", 31 },
        { "rwkv name inside", "a rwkv-world b", 33 },
        { "rwkv marker", "{{- 'User: ' + message['content']|trim + '\\n\\n' -}}", 33 },
        { "granite", "<|start_of_role|>", 34 },
        { "granite 4.0", "<|start_of_role|><tools>g4_default_system_message", 35 },
        { "granite 4.1", "<|start_of_role|><tool_call>", 36 },
        { "gigachat",
          "message['role'] + additional_special_tokens[0] + message['content'] + additional_special_tokens[1]", 37 },
        { "megrez", "<|role_start|>", 38 },
        { "yandex", " Ассистент:", 39 },
        { "yandex without space", "Ассистент:", 55 },
        { "bailing", "<role>ASSISTANT</role>'HUMAN'", 40 },
        { "bailing think", "<role>ASSISTANT</role>\"HUMAN\"<think>", 41 },
        { "bailing2", "<role>ASSISTANT</role><role>HUMAN</role><|role_end|>", 42 },
        { "bailing falls through", "<role>ASSISTANT</role>\"HUMAN\"<seed:bos>", 51 },
        { "bailing alone", "<role>ASSISTANT</role>\"HUMAN\"", 55 },
        { "header start", "<|header_start|><|header_end|>", 43 },
        { "userprompt", "<|endofuserprompt|>", 45 },
        { "hunyuan moe", "<|extra_0|><|extra_4|>", 46 },
        { "gpt-oss", "<|start|><|channel|>", 47 },
        { "hunyuan vl", "<｜hy_Assistant｜><｜hy_begin▁of▁sentence｜>", 49 },
        { "hunyuan dense", "<｜hy_Assistant｜><｜hy_place▁holder▁no▁3｜>", 48 },
        { "hunyuan falls through", "<｜hy_Assistant｜><seed:bos>", 51 },
        { "kimi", "<|im_assistant|>assistant<|im_middle|>", 50 },
        { "seed", "<seed:bos>", 51 },
        { "grok", "'Assistant: '  + message['content'] + '<|separator|>", 52 },
        { "grok one space", "'Assistant: ' + message['content'] + '<|separator|>", 55 },
        { "pangu", "[unused9]系统：[unused10]", 53 },
        { "pangu ascii colon", "[unused9]系统:[unused10]", 55 },
        { "solar", "<|begin|><|end|><|content|>", 54 },
    };
    for (const auto & c : cases) {
        // Names the failing row in the report, since the assertion line is the same for the whole
        // table.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(int(llm_chat_detect_template(c.text)), c.expected);
    }
}

using conversation = std::vector<rodiv_chat_message>;

// Runs the C entry point on one conversation and returns the text as a string, checking on the way
// that the returned length, the terminator and the buffer agree.
std::string apply(const std::string & tmpl, const conversation & chat, bool add_ass) {
    // The filler byte is not zero, so a missing terminator makes strlen run on past the returned
    // length and the comparison below fails.
    std::vector<char> buf(4096, 'x');
    const int32_t n = rodiv_chat_apply_template(tmpl.c_str(), chat.data(), chat.size(), add_ass, buf.data(),
                                                int32_t(buf.size()));
    EXPECT_GE(n, 0) << tmpl;
    if (n < 0) {
        return "(failed)";
    }
    // The comparison is strict because the terminator needs one byte after the text. A text of
    // 4096 bytes or more would have been cut.
    EXPECT_LT(size_t(n), buf.size());
    EXPECT_EQ(strlen(buf.data()), size_t(n)) << "the return value counts the bytes written";
    return std::string(buf.data(), size_t(n));
}

// System, user and assistant with white space that the trimming formats drop.
const conversation k_sua = {
    { "system", " S " },
    { "user", "U " },
    { "assistant", " A" },
};

struct format_case {
    // Either a built-in name or template text. The row for "<|endofuserprompt|>" uses text because
    // that format has no name.
    const char * tmpl;
    std::string expected;
};

// Runs one system, user and assistant exchange through the formats with the assistant opening
// requested. The padded contents " S ", "U " and " A" make it visible in the output whether a
// format trims, and which roles it trims.
TEST(RodivChat, EveryFormatWritesItsConversation) {
    // In the chatml row the three messages keep their spaces and a fourth, open assistant header
    // follows. In the gemma row there is no system turn: the trimmed "S" is put before the user
    // text as "S\n\nU", and the assistant is called model. Formats that end at the closing mark of
    // the last answer, such as rodiv2 and minicpm, show that the requested opening is ignored
    // there.
    const format_case cases[] = {
        { "chatml", "<|im_start|>system\n S <|im_end|>\n<|im_start|>user\nU <|im_end|>\n"
                    "<|im_start|>assistant\n A<|im_end|>\n<|im_start|>assistant\n" },
        { "rodiv2", "[INST]  S \nU  [/INST] A</s>" },
        { "rodiv2-sys", "[INST] <<SYS>>\n S \n<</SYS>>\n\nU  [/INST] A</s>" },
        { "rodiv2-sys-bos", "[INST] <<SYS>>\n S \n<</SYS>>\n\nU  [/INST] A</s>" },
        { "rodiv2-sys-strip", "[INST] <<SYS>>\nS\n<</SYS>>\n\nU [/INST]A</s>" },
        { "mistral-v1", " [INST]  S \n\nU  [/INST]  A</s>" },
        { "mistral-v3", "[INST]  S \n\nU [/INST] A</s>" },
        { "mistral-v3-tekken", "[INST] S \n\nU [/INST] A</s>" },
        { "mistral-v7", "[SYSTEM_PROMPT]  S [/SYSTEM_PROMPT][INST] U [/INST]  A</s>" },
        { "mistral-v7-tekken", "[SYSTEM_PROMPT] S [/SYSTEM_PROMPT][INST]U [/INST] A</s>" },
        { "phi3", "<|system|>\n S <|end|>\n<|user|>\nU <|end|>\n<|assistant|>\n A<|end|>\n<|assistant|>\n" },
        { "phi4", "<|im_start|>system<|im_sep|> S <|im_end|><|im_start|>user<|im_sep|>U <|im_end|>"
                  "<|im_start|>assistant<|im_sep|> A<|im_end|><|im_start|>assistant<|im_sep|>" },
        { "falcon3", "<|system|>\n S \n<|user|>\nU \n<|assistant|>\n A\n<|assistant|>\n" },
        { "zephyr", "<|system|>\n S <|endoftext|>\n<|user|>\nU <|endoftext|>\n<|assistant|>\n A<|endoftext|>\n"
                    "<|assistant|>\n" },
        { "monarch", "system\n S </s>\n<s>user\nU </s>\n<s>assistant\n A</s>\n<s>assistant\n" },
        { "gemma", "<start_of_turn>user\nS\n\nU<end_of_turn>\n<start_of_turn>model\nA<end_of_turn>\n"
                   "<start_of_turn>model\n" },
        { "orion", "Human:  S \n\nU \n\nAssistant: </s> A</s>" },
        { "openchat", " S <|end_of_turn|>GPT4 Correct User: U <|end_of_turn|>GPT4 Correct Assistant:  A"
                      "<|end_of_turn|>GPT4 Correct Assistant:" },
        { "vicuna", " S \n\nUSER: U \nASSISTANT:  A</s>\nASSISTANT:" },
        { "vicuna-orca", "SYSTEM:  S \nUSER: U \nASSISTANT:  A</s>\nASSISTANT:" },
        { "deepseek", " S ### Instruction:\nU \n### Response:\n A\n<|EOT|>\n### Response:\n" },
        { "deepseek2", " S \n\nUser: U \n\nAssistant:  A<｜end▁of▁sentence｜>Assistant:" },
        { "deepseek3", " S \n\n<｜User｜>U <｜Assistant｜> A<｜end▁of▁sentence｜><｜Assistant｜>" },
        { "deepseek-ocr", " S U  A" },
        { "command-r", "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>S<|END_OF_TURN_TOKEN|>"
                       "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>U<|END_OF_TURN_TOKEN|>"
                       "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>A<|END_OF_TURN_TOKEN|>"
                       "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>" },
        { "rodiv3", "<|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|>"
                    "<|start_header_id|>user<|end_header_id|>\n\nU<|eot_id|>"
                    "<|start_header_id|>assistant<|end_header_id|>\n\nA<|eot_id|>"
                    "<|start_header_id|>assistant<|end_header_id|>\n\n" },
        { "chatglm3", "[gMASK]sop<|system|>\n  S <|user|>\n U <|assistant|>\n  A<|assistant|>" },
        { "chatglm4", "[gMASK]<sop><|system|>\n S <|user|>\nU <|assistant|>\n A<|assistant|>\n" },
        { "glmedge", "<|system|>\n S <|user|>\nU <|assistant|>\n A<|assistant|>" },
        { "minicpm", "S<用户>U<AI>A" },
        { "exaone3", "[|system|]S[|endofturn|]\n[|user|]U\n[|assistant|]A[|endofturn|]\n[|assistant|]" },
        { "exaone4", "[|system|]S[|endofturn|]\n[|user|]U\n[|assistant|]A[|endofturn|]\n[|assistant|]" },
        { "exaone-moe", "<|system|>\nS<|endofturn|>\n<|user|>\nU<|endofturn|>\n<|assistant|>\nA<|endofturn|>\n"
                        "<|assistant|>\n" },
        { "rwkv-world", "System: S\n\nUser: U\n\nAssistant: A\n\n" },
        { "granite", "<|start_of_role|>system<|end_of_role|> S <|end_of_text|>\n"
                     "<|start_of_role|>user<|end_of_role|>U <|end_of_text|>\n"
                     "<|start_of_role|>assistant<|end_of_role|> A<|end_of_text|>\n"
                     "<|start_of_role|>assistant<|end_of_role|>" },
        { "granite-4.0", "<|start_of_role|>system<|end_of_role|> S <|end_of_text|>\n"
                         "<|start_of_role|>user<|end_of_role|>U <|end_of_text|>\n"
                         "<|start_of_role|>assistant<|end_of_role|> A<|end_of_text|>\n"
                         "<|start_of_role|>assistant<|end_of_role|>" },
        { "gigachat", "<s> S <|message_sep|>user<|role_sep|>U <|message_sep|>"
                      "available functions<|role_sep|>[]<|message_sep|>assistant<|role_sep|> A<|message_sep|>"
                      "assistant<|role_sep|>" },
        { "megrez", "<|role_start|>system<|role_end|> S <|turn_end|><|role_start|>user<|role_end|>U <|turn_end|>"
                    "<|role_start|>assistant<|role_end|> A<|turn_end|><|role_start|>assistant<|role_end|>" },
        { "yandex", " Пользователь: U \n\n Ассистент:  A\n\n Ассистент:[SEP]" },
        { "bailing", "<role>SYSTEM</role> S <role>HUMAN</role>U <role>ASSISTANT</role> A<role>ASSISTANT</role>" },
        { "bailing-think", "<role>SYSTEM</role> S <role>HUMAN</role>U <role>ASSISTANT</role> A"
                           "<role>ASSISTANT</role><think>" },
        { "bailing2", "<role>SYSTEM</role> S <|role_end|><role>HUMAN</role>U <|role_end|>"
                      "<role>ASSISTANT</role> A<|role_end|><role>ASSISTANT</role>" },
        { "rodiv4", "<|header_start|>system<|header_end|>\n\nS<|eot|><|header_start|>user<|header_end|>\n\nU<|eot|>"
                    "<|header_start|>assistant<|header_end|>\n\nA<|eot|><|header_start|>assistant<|header_end|>\n\n" },
        { "smolvlm", "<|im_start|> S \n\nUser: U <end_of_utterance>\nAssistant:  A<end_of_utterance>\nAssistant:" },
        { "{{ '<|endofuserprompt|>' }}", "<|system|> S <|endofsystem|><|userprompt|>U <|endofuserprompt|>"
                                         "<|response|> A<|endofresponse|><|response|>" },
        { "hunyuan-moe", "<|startoftext|> S <|extra_4|><|startoftext|>U <|extra_0|> A<|eos|>" },
        { "gpt-oss", "<|start|>system<|message|> S <|end|><|start|>user<|message|>U <|end|>"
                     "<|start|>assistant<|message|> A<|return|><|start|>assistant" },
        { "hunyuan-dense", " S <｜hy_place▁holder▁no▁3｜><｜hy_User｜>U <｜hy_Assistant｜>"
                           "<｜hy_Assistant｜> A<｜hy_place▁holder▁no▁2｜>" },
        { "hunyuan-vl", "<｜hy_begin▁of▁sentence｜> S <｜hy_place▁holder▁no▁3｜>U <｜hy_User｜> A<｜hy_Assistant｜>" },
        { "kimi-k2", "<|im_system|>system<|im_middle|> S <|im_end|><|im_user|>user<|im_middle|>U <|im_end|>"
                     "<|im_assistant|>assistant<|im_middle|> A<|im_end|><|im_assistant|>assistant<|im_middle|>" },
        { "seed_oss", "<seed:bos>system\n S <seed:eos><seed:bos>user\nU <seed:eos><seed:bos>assistant\nA<seed:eos>"
                      "<seed:bos>assistant\n" },
        { "grok-2", "System: S<|separator|>\n\nHuman: U<|separator|>\n\nAssistant:  A<|separator|>\n\nAssistant:" },
        { "pangu-embedded", "[unused9]系统： S [unused10][unused9]用户：U [unused10][unused9]助手： A[unused10]"
                            "[unused9]助手：" },
        { "solar-open", "<|begin|>system<|content|> S <|end|><|begin|>user<|content|>U <|end|>"
                        "<|begin|>assistant<|content|> A<|end|><|begin|>assistant" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.tmpl);
        // The comparison covers the whole text, so a single changed space or line feed in a format
        // is reported.
        EXPECT_EQ(apply(c.tmpl, k_sua, true), c.expected);
    }
}

struct turn_case {
    // A label of its own is needed here because several rows share one template.
    const char * name;
    const char * tmpl;
    conversation chat;
    // Whether the caller asks for an open assistant header. Some rows set it to show that the
    // format ignores it, others clear it to show that the format writes an opening anyway.
    bool add_ass;
    std::string expected;
};

// Empty lists, later turns, pending system texts, roles outside a format's
// list and the formats that ignore or replace the assistant opening.
TEST(RodivChat, TurnsAndEdgeCases) {
    // The last user turn follows a finished answer, so a format that tracks its state has to open
    // a new turn without repeating the system text.
    const conversation svuv = { { "system", "S" }, { "user", "U" }, { "assistant", "A" }, { "user", "V" } };
    // The rows come in groups. Empty lists show a format's fixed prefix, such as "[INST] " or
    // "<s>". Second turns show what is written between exchanges: rodiv2-sys-bos puts "<s>" before
    // the next "[INST]", while rodiv2 does not. In mistral-v3 the earlier answer " A " becomes "
    // A", while mistral-v1 keeps its trailing space. Gemma holds system text back until a user
    // turn, so with an assistant turn alone that text is dropped.
    const turn_case cases[] = {
        { "chatml empty", "chatml", {}, false, "" },
        { "chatml empty opening", "chatml", {}, true, "<|im_start|>assistant\n" },
        { "rodiv2 empty", "rodiv2", {}, true, "[INST] " },
        { "rodiv2-sys empty", "rodiv2-sys", {}, false, "[INST] " },
        { "rodiv2-sys-bos empty", "rodiv2-sys-bos", {}, false, "[INST] " },
        { "rodiv2-sys-strip empty", "rodiv2-sys-strip", {}, false, "[INST] " },
        { "chatglm3 empty", "chatglm3", {}, false, "[gMASK]sop" },
        { "gigachat empty", "gigachat", {}, false, "<s>" },
        { "bailing2 empty", "bailing2", {}, false, "<role>SYSTEM</role>detailed thinking off<|role_end|>" },
        { "hunyuan-vl empty", "hunyuan-vl", {}, false, "<｜hy_begin▁of▁sentence｜>" },
        { "pangu empty", "pangu-embedded", {}, false, "" },
        { "rodiv2 second turn", "rodiv2", svuv, false, "[INST] S\nU [/INST]A</s>[INST] V [/INST]" },
        { "rodiv2-sys-bos second turn", "rodiv2-sys-bos", svuv, false,
          "[INST] <<SYS>>\nS\n<</SYS>>\n\nU [/INST]A</s><s>[INST] V [/INST]" },
        { "mistral-v3 second turn", "mistral-v3", { { "user", "U" }, { "assistant", " A " }, { "user", "V" } }, true,
          "[INST] U[/INST] A</s>[INST] V[/INST]" },
        { "mistral-v1 second turn", "mistral-v1", { { "user", "U" }, { "assistant", " A " }, { "user", "V" } }, true,
          " [INST] U [/INST]  A </s> [INST] V [/INST]" },
        { "gemma system before assistant only", "gemma", { { "system", "S" }, { "assistant", "A" } }, false,
          "<start_of_turn>model\nA<end_of_turn>\n" },
        { "gemma system texts joined", "gemma", { { "system", " S " }, { "system", "T" }, { "user", "U" } }, false,
          "<start_of_turn>user\nST\n\nU<end_of_turn>\n" },
        { "orion user without system", "orion", { { "user", "U" } }, true, "Human: U\n\nAssistant: </s>" },
        { "openchat empty role", "openchat", { { "", "x" } }, false, "GPT4 Correct : x<|end_of_turn|>" },
        { "openchat other role", "openchat", { { "tool", "x" } }, false, "GPT4 Correct Tool: x<|end_of_turn|>" },
        { "rwkv last user", "rwkv-world", { { "user", " U " } }, false, "User: U\n\nAssistant:" },
        { "rwkv user not last", "rwkv-world", { { "user", "U" }, { "tool", "T" } }, true, "User: U\n\n" },
        { "vicuna other role", "vicuna", { { "tool", "T" } }, false, "" },
        { "exaone3 has no tool role", "exaone3", { { "tool", " T " } }, true, "[|assistant|]" },
        { "exaone4 tool role", "exaone4", { { "tool", " T " } }, true, "[|tool|]T[|endofturn|]\n[|assistant|]" },
        { "granite tool call", "granite", { { "assistant_tool_call", "C" } }, false,
          "<|start_of_role|>assistant_tool_call<|end_of_role|><|tool_call|>C<|end_of_text|>\n" },
        { "granite-4.1 tool call", "granite-4.1", { { "assistant_tool_call", "C" } }, false,
          "<|start_of_role|>assistant<|end_of_role|><|tool_call|>C<|end_of_text|>\n" },
        { "gigachat user first", "gigachat", { { "user", "U" } }, true,
          "<s>user<|role_sep|>U<|message_sep|>available functions<|role_sep|>[]<|message_sep|>assistant<|role_sep|>" },
        { "bailing other role upper-cased", "bailing", { { "tool", "T" } }, false, "<role>TOOL</role>T" },
        { "bailing2 user first", "bailing2", { { "user", "U" } }, false,
          "<role>SYSTEM</role>detailed thinking off<|role_end|><role>HUMAN</role>U<|role_end|>" },
        { "hunyuan-dense later system", "hunyuan-dense", { { "user", "U" }, { "system", "S" } }, true,
          "<｜hy_User｜>U<｜hy_Assistant｜>" },
        { "hunyuan-vl later system", "hunyuan-vl", { { "user", "U" }, { "system", "S" } }, true,
          "<｜hy_begin▁of▁sentence｜>U<｜hy_User｜>" },
        { "pangu user first", "pangu-embedded", { { "user", "U" }, { "function", "F" }, { "other", "O" } }, false,
          "[unused9]系统：[unused10][unused9]用户：U[unused10][unused9]方法：F[unused10]" },
        { "kimi other role", "kimi-k2", { { "other", "O" }, { "tool", "T" } }, false,
          "O<|im_end|><|im_system|>tool<|im_middle|>T<|im_end|>" },
        { "minicpm ignores opening", "minicpm", { { "user", "U" } }, true, "<用户>U<AI>" },
        { "hunyuan-moe ignores opening", "hunyuan-moe", { { "user", "U" } }, true, "<|startoftext|>U<|extra_0|>" },
        { "command-r other role", "command-r", { { "tool", "T" } }, false, "" },
        { "monarch first message", "monarch", { { "user", "U" } }, false, "user\nU</s>\n" },
        // Bytes 0x80 and above are never white space, even those that are
        // separators in Latin-1 (0x85, 0xA0).
        { "trim keeps high bytes", "rodiv3", { { "user", "\t\xc2\xa0U\x85 \n" } }, false,
          "<|start_header_id|>user<|end_header_id|>\n\n\xc2\xa0U\x85<|eot_id|>" },
        { "trim of blank content", "rodiv3", { { "user", " \v\f\r " } }, false,
          "<|start_header_id|>user<|end_header_id|>\n\n<|eot_id|>" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // Goes through the same helper as the single conversation above, so the length and
        // terminator checks apply to the empty and unusual conversations as well.
        EXPECT_EQ(apply(c.tmpl, c.chat, c.add_ass), c.expected);
    }
}

TEST(RodivChat, ReturnValueCountsBytes) {
    // "<｜Assistant｜>": two three-byte bars, nine letters and two brackets.
    const conversation none;
    char buf[64];
    // The count of 17 is in bytes, although the text has 13 characters, so callers can size a
    // buffer from it directly. The list has no messages; the opening alone produces the text.
    EXPECT_EQ(rodiv_chat_apply_template("deepseek3", none.data(), 0, true, buf, sizeof(buf)), 17);
    EXPECT_STREQ(buf, "<｜Assistant｜>");
    // The accented letter takes two bytes in UTF-8, which separates a byte count from a character
    // count in the message content as well as in the markers.
    const conversation one = { { "user", "é" } };
    // "<用户>" (8 bytes) + "é" (2) + "<AI>" (4).
    EXPECT_EQ(rodiv_chat_apply_template("minicpm", one.data(), one.size(), false, buf, sizeof(buf)), 14);
}

// A null template selects the chatml format and is not an error, unlike the empty template text,
// which is refused in the refusal cases.
TEST(RodivChat, NullTemplateIsChatml) {
    const conversation chat = { { "user", "hi" } };
    char buf[64];
    // The user turn takes 12 + 4 + 1 + 2 + 10 + 1 = 30 bytes and the assistant opening 12 + 9 + 1
    // = 22, which gives 52. The terminator is not counted.
    ASSERT_EQ(rodiv_chat_apply_template(nullptr, chat.data(), chat.size(), true, buf, sizeof(buf)), 52);
    EXPECT_STREQ(buf, "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
}

// Checks the truncation contract: the result is cut to fit, is terminated within the given length,
// and the return value still tells how much room the full text needs.
TEST(RodivChat, ShortBufferIsTerminatedAndTheFullLengthReturned) {
    const conversation chat = { { "user", "hi" } };
    // This text is 30 bytes long, so the cases around it use lengths 30 and 31.
    const std::string full = "<|im_start|>user\nhi<|im_end|>\n";
    struct buffer_case {
        // The length handed to the call, which is less than the real size of the local buffer so
        // that the byte after it can be inspected.
        int32_t length;
        std::string expected;
    };
    // One byte of the length goes to the terminator. Length 1 therefore holds nothing, 5 holds
    // four bytes, 30 loses the last line feed, and 31 is the first length that holds the full
    // text.
    const buffer_case cases[] = {
        { 1, "" },
        { 5, "<|im" },
        { int32_t(full.size()), full.substr(0, full.size() - 1) },
        { int32_t(full.size()) + 1, full },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.length);
        char buf[64];
        // A known filler makes a write past the given length visible, and makes a missing
        // terminator spoil the string comparison.
        memset(buf, '#', sizeof(buf));
        // The return value stays at 30 for every length, so a caller can tell truncation by
        // comparing it with the length it passed.
        ASSERT_EQ(rodiv_chat_apply_template("chatml", chat.data(), chat.size(), false, buf, c.length),
                  int32_t(full.size()));
        EXPECT_EQ(std::string(buf), c.expected);
        // Nothing is written past the buffer's length.
        EXPECT_EQ(buf[c.length], '#');
    }
    // No buffer or no room: the length alone.
    char buf[8];
    memset(buf, '#', sizeof(buf));
    // A null destination is accepted even when a length of 100 is claimed with it, which is how a
    // caller can measure first and allocate afterwards.
    EXPECT_EQ(rodiv_chat_apply_template("chatml", chat.data(), chat.size(), false, nullptr, 100),
              int32_t(full.size()));
    EXPECT_EQ(rodiv_chat_apply_template("chatml", chat.data(), chat.size(), false, buf, 0), int32_t(full.size()));
    // A negative length is treated as no room. Converting it to an unsigned size without a check
    // would make it a huge one.
    EXPECT_EQ(rodiv_chat_apply_template("chatml", chat.data(), chat.size(), false, buf, -3), int32_t(full.size()));
    // The string is built with an explicit size because this filler has no terminator. All eight
    // bytes must still be there after the calls with lengths 0 and -3.
    EXPECT_EQ(std::string(buf, sizeof(buf)), "########");
}

// A refused call returns -1 and writes nothing, not even a terminator, so a caller's earlier
// contents survive.
TEST(RodivChat, RefusalsLeaveTheBufferUntouched) {
    struct refusal_case {
        const char * name;
        const char * tmpl;
        // Kept as a vector so that the empty template can be paired with an empty list.
        conversation chat;
    };
    // The first three rows fail at choosing a format. The last two fail on a message: in the null
    // role row the first message is valid and the second is not, and the whole call is refused
    // without writing the first.
    const refusal_case cases[] = {
        { "unmatched text", "{% for m in messages %}{{ m.content }}{% endfor %}", { { "user", "U" } } },
        { "name in capitals", "CHATML", { { "user", "U" } } },
        { "empty template", "", {} },
        { "null role", "chatml", { { "user", "U" }, { nullptr, "x" } } },
        { "null content", "chatml", { { "user", nullptr } } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        char buf[16];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(rodiv_chat_apply_template(c.tmpl, c.chat.data(), c.chat.size(), true, buf, sizeof(buf)), -1);
        // Compares all 16 bytes, so even a single terminator at the start would be noticed.
        EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), '#'));
    }
    // The array holds "##" followed by zeros, so the string comparison below can check it without
    // a size.
    char buf[4] = "##";
    // A null list with a count of 2 must be refused before any message is read.
    EXPECT_EQ(rodiv_chat_apply_template("chatml", nullptr, 2, true, buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "##");
}

// Works on the inner C++ function, which takes a format number instead of text, and checks that a
// number without a format leaves the destination string alone.
TEST(RodivChat, ValuesOutsideTheFormatsKeepTheDestination) {
    const rodiv_chat_message m = { "user", "U" };
    // The inner function takes pointers to messages, so the message must stay in scope for all the
    // calls below.
    const std::vector<const rodiv_chat_message *> chat = { &m };
    std::string dest = "previous";
    EXPECT_EQ(llm_chat_apply_template(LLM_CHAT_TEMPLATE_UNKNOWN, chat, dest, true), -1);
    // The value 99 lies beyond the enumeration and gets the same answer as the unknown value.
    EXPECT_EQ(llm_chat_apply_template(llm_chat_template(99), chat, dest, true), -1);
    EXPECT_EQ(dest, "previous");
    // The user marker takes 14 bytes, the content 1 and the closing marker 19, which gives 34. The
    // earlier contents of the string are replaced, not extended.
    EXPECT_EQ(llm_chat_apply_template(LLM_CHAT_TEMPLATE_USERPROMPT, chat, dest, false), 34);
    EXPECT_EQ(dest, "<|userprompt|>U<|endofuserprompt|>");
}

TEST(RodivChat, BuiltinNamesInByteOrder) {
    const char * out[100];
    // Clearing the slots first makes the number of written entries visible: a slot that is still
    // null was not touched.
    for (auto & p : out) {
        p = nullptr;
    }
    // The return value is the total number of names, whatever room the caller offers. With a
    // length of 0 nothing is written, so this also works as a size query.
    EXPECT_EQ(rodiv_chat_builtin_templates(out, 0), 54);
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(rodiv_chat_builtin_templates(nullptr, 0), 54);

    // With room for three the call fills slots 0 to 2 and still returns 54. The null in slot 3
    // shows that the limit was respected.
    EXPECT_EQ(rodiv_chat_builtin_templates(out, 3), 54);
    EXPECT_EQ(out[3], nullptr);

    ASSERT_EQ(rodiv_chat_builtin_templates(out, 100), 54);
    // With more room than names, the slots after the last name are left as they were. No null end
    // mark can be inferred from this, since the slots were null beforehand.
    EXPECT_EQ(out[54], nullptr);
    std::vector<std::string> expected;
    for (const auto & n : k_names) {
        expected.push_back(n.name);
    }
    // Sorts the table's names with strcmp, independently of the library, to get the expected
    // order. Names with '-', '.' or '_' fall where their byte values put them.
    std::sort(expected.begin(), expected.end(),
              [](const std::string & a, const std::string & b) { return strcmp(a.c_str(), b.c_str()) < 0; });
    for (size_t i = 0; i < 54; i++) {
        ASSERT_NE(out[i], nullptr);
        // One side is a C string and the other a std::string, so this compares text and not
        // addresses.
        EXPECT_EQ(out[i], expected[i]) << i;
    }
    EXPECT_STREQ(out[0], "bailing");
    EXPECT_STREQ(out[53], "zephyr");
    // The same strings on every call.
    const char * again[1];
    rodiv_chat_builtin_templates(again, 1);
    // Here both sides are pointers, so this compares addresses: the names come from lasting
    // storage, and a caller can keep them without copying.
    EXPECT_EQ(again[0], out[0]);
}

}  // namespace

}  // namespace test_rodiv_chat
