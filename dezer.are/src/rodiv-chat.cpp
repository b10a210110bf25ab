// Built-in chat formats: the name table, recognition of a template source by
// its marker substrings, and the prompt writers.
//
// Recognition is an ordered list of substring rules over the raw bytes (no
// case folding, no normalisation); the first rule that decides wins, so a
// text holding the markers of two formats is the earlier rule's. Writers
// build the text in a stream; most are a prefix and suffix per role, a few
// carry state across messages (an open instruction turn, a pending system
// text).
#include "rodiv-chat.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <exception>
#include <sstream>

namespace {

// Lookup is by exact, case-sensitive name, and std::map keeps the keys sorted, so the order of
// listing here is not the order callers see: "bailing" comes first there. The key strings are also
// what k_chat_template_names points into, so the map has to be defined before that vector and stay
// unmodified. LLM_CHAT_TEMPLATE_USERPROMPT has no name here; detection finds it by its marker.
const std::map<std::string, llm_chat_template> k_chat_templates = {
    { "chatml",            LLM_CHAT_TEMPLATE_CHATML            },
    { "rodiv2",            LLM_CHAT_TEMPLATE_RODIV_2           },
    { "rodiv2-sys",        LLM_CHAT_TEMPLATE_RODIV_2_SYS       },
    { "rodiv2-sys-bos",    LLM_CHAT_TEMPLATE_RODIV_2_SYS_BOS   },
    { "rodiv2-sys-strip",  LLM_CHAT_TEMPLATE_RODIV_2_SYS_STRIP },
    { "mistral-v1",        LLM_CHAT_TEMPLATE_MISTRAL_V1        },
    { "mistral-v3",        LLM_CHAT_TEMPLATE_MISTRAL_V3        },
    { "mistral-v3-tekken", LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN },
    { "mistral-v7",        LLM_CHAT_TEMPLATE_MISTRAL_V7        },
    { "mistral-v7-tekken", LLM_CHAT_TEMPLATE_MISTRAL_V7_TEKKEN },
    { "phi3",              LLM_CHAT_TEMPLATE_PHI_3             },
    { "phi4",              LLM_CHAT_TEMPLATE_PHI_4             },
    { "falcon3",           LLM_CHAT_TEMPLATE_FALCON_3          },
    { "zephyr",            LLM_CHAT_TEMPLATE_ZEPHYR            },
    { "monarch",           LLM_CHAT_TEMPLATE_MONARCH           },
    { "gemma",             LLM_CHAT_TEMPLATE_GEMMA             },
    { "orion",             LLM_CHAT_TEMPLATE_ORION             },
    { "openchat",          LLM_CHAT_TEMPLATE_OPENCHAT          },
    { "vicuna",            LLM_CHAT_TEMPLATE_VICUNA            },
    { "vicuna-orca",       LLM_CHAT_TEMPLATE_VICUNA_ORCA       },
    { "deepseek",          LLM_CHAT_TEMPLATE_DEEPSEEK          },
    { "deepseek2",         LLM_CHAT_TEMPLATE_DEEPSEEK_2        },
    { "deepseek3",         LLM_CHAT_TEMPLATE_DEEPSEEK_3        },
    { "deepseek-ocr",      LLM_CHAT_TEMPLATE_DEEPSEEK_OCR      },
    { "command-r",         LLM_CHAT_TEMPLATE_COMMAND_R         },
    { "rodiv3",            LLM_CHAT_TEMPLATE_RODIV_3           },
    { "chatglm3",          LLM_CHAT_TEMPLATE_CHATGLM_3         },
    { "chatglm4",          LLM_CHAT_TEMPLATE_CHATGLM_4         },
    { "glmedge",           LLM_CHAT_TEMPLATE_GLMEDGE           },
    { "minicpm",           LLM_CHAT_TEMPLATE_MINICPM           },
    { "exaone3",           LLM_CHAT_TEMPLATE_EXAONE_3          },
    { "exaone4",           LLM_CHAT_TEMPLATE_EXAONE_4          },
    { "exaone-moe",        LLM_CHAT_TEMPLATE_EXAONE_MOE        },
    { "rwkv-world",        LLM_CHAT_TEMPLATE_RWKV_WORLD        },
    { "granite",           LLM_CHAT_TEMPLATE_GRANITE           },
    { "granite-4.0",       LLM_CHAT_TEMPLATE_GRANITE_4_0       },
    { "granite-4.1",       LLM_CHAT_TEMPLATE_GRANITE_4_1       },
    { "gigachat",          LLM_CHAT_TEMPLATE_GIGACHAT          },
    { "megrez",            LLM_CHAT_TEMPLATE_MEGREZ            },
    { "yandex",            LLM_CHAT_TEMPLATE_YANDEX            },
    { "bailing",           LLM_CHAT_TEMPLATE_BAILING           },
    { "bailing-think",     LLM_CHAT_TEMPLATE_BAILING_THINK     },
    { "bailing2",          LLM_CHAT_TEMPLATE_BAILING2          },
    { "rodiv4",            LLM_CHAT_TEMPLATE_RODIV4            },
    { "smolvlm",           LLM_CHAT_TEMPLATE_SMOLVLM           },
    { "hunyuan-moe",       LLM_CHAT_TEMPLATE_HUNYUAN_MOE       },
    { "gpt-oss",           LLM_CHAT_TEMPLATE_GPT_OSS           },
    { "hunyuan-dense",     LLM_CHAT_TEMPLATE_HUNYUAN_DENSE     },
    { "hunyuan-vl",        LLM_CHAT_TEMPLATE_HUNYUAN_VL        },
    { "kimi-k2",           LLM_CHAT_TEMPLATE_KIMI_K2           },
    { "seed_oss",          LLM_CHAT_TEMPLATE_SEED_OSS          },
    { "grok-2",            LLM_CHAT_TEMPLATE_GROK_2            },
    { "pangu-embedded",    LLM_CHAT_TEMPLATE_PANGU_EMBED       },
    { "solar-open",        LLM_CHAT_TEMPLATE_SOLAR_OPEN        },
};

// The names as C strings in the map's order, for the C entry point.
const std::vector<const char *> k_chat_template_names = [] {
    // The lambda runs once during static initialisation, after the map above, because objects in
    // one source file are initialised in the order they are defined.
    std::vector<const char *> names;
    for (const auto & it : k_chat_templates) {
        // c_str() points into the key held by the map node, not into a copy; taking `it` by value
        // instead of by reference would leave dangling pointers.
        names.push_back(it.first.c_str());
    }
    // Moving or copying the vector on return keeps the pointers good, since they refer to the
    // map's strings and not to the vector.
    return names;
}();

// Template source writes line feeds as the two characters backslash and n,
// so these markers hold them that way.
const char * const k_orion_marker      = "'\\n\\nAssistant: ' + eos_token";
// The quotes, the spaces around the plus signs and the escaped line feeds all belong to the
// marker; a template that spaces the same expression differently does not match it.
const char * const k_rwkv_world_marker = "{{- 'User: ' + message['content']|trim + '\\n\\n' -}}";

bool has(const std::string & text, const char * needle) {
    // A plain byte search, so a marker also counts inside a comment or a string of the template.
    // An empty needle would be found in any text, so a marker must not be empty.
    return text.find(needle) != std::string::npos;
}

// White space as isspace classifies it in the C locale; bytes of 0x80 and
// above belong to multi-byte characters and never are.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Narrows the range [b, e) from both ends and copies what is left; inner white space stays. For "
// a b \n", 7 bytes, b stops at 2 and e at 5, giving "a b".
std::string trim(const std::string & s) {
    size_t b = 0;
    size_t e = s.size();
    // The b < e test comes first: for text that is all white space b runs up to e, the second loop
    // then has nothing to do, and the result is empty.
    while (b < e && is_space(s[b])) {
        b++;
    }
    while (e > b && is_space(s[e - 1])) {
        e--;
    }
    return s.substr(b, e - b);
}

// Works on its own copy of the argument. Bytes outside a..z pass unchanged, so multi-byte
// characters in a role survive, and the locale plays no part.
std::string ascii_upper(std::string s) {
    for (char & c : s) {
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
    }
    return s;
}

// The role as the bailing formats write it.
std::string bailing_role(const std::string & role) {
    // "user" is the one role that is renamed; the rest are only upper-cased, so "system" gives
    // "SYSTEM" and "tool" gives "TOOL".
    return role == "user" ? std::string("HUMAN") : ascii_upper(role);
}

// Detection rules from the mistral prefix / "[INST]" rule onwards; the name
// lookup and the "<|im_start|>" rule come before it.
llm_chat_template detect_inst(const std::string & t) {
    // Tested ahead of the other markers because such a template may hold them too. Detection by
    // marker yields LLM_CHAT_TEMPLATE_MISTRAL_V7 here; the tekken variant of v7 is chosen by its
    // name.
    if (has(t, "[SYSTEM_PROMPT]")) {
        return LLM_CHAT_TEMPLATE_MISTRAL_V7;
    }
    // Two ways into the v1/v3 group. The first marker itself contains " [INST]", so a text that
    // holds it is always settled as v1 just below; the two v3 results are therefore reached
    // through "[AVAILABLE_TOOLS]" alone.
    if (has(t, "' [INST] ' + system_message") || has(t, "[AVAILABLE_TOOLS]")) {
        if (has(t, " [INST]")) {
            return LLM_CHAT_TEMPLATE_MISTRAL_V1;
        }
        // The quotes are part of the marker: the instruction tag as a complete string literal,
        // with no space on either side, matches the tekken writer, which puts none there.
        if (has(t, "\"[INST]\"")) {
            return LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN;
        }
        return LLM_CHAT_TEMPLATE_MISTRAL_V3;
    }
    // From here on the order separates the rodiv2 variants: a template that both strips its
    // content and contains "<<SYS>>" is the strip variant, since this test comes first.
    if (has(t, "content.strip()")) {
        return LLM_CHAT_TEMPLATE_RODIV_2_SYS_STRIP;
    }
    if (has(t, "bos_token + '[INST]")) {
        return LLM_CHAT_TEMPLATE_RODIV_2_SYS_BOS;
    }
    if (has(t, "<<SYS>>")) {
        return LLM_CHAT_TEMPLATE_RODIV_2_SYS;
    }
    // The fallback of this group, so this function never answers unknown. A text such as
    // "mistral-foo", which gets here by its prefix and is no known name, also ends up as
    // LLM_CHAT_TEMPLATE_RODIV_2.
    return LLM_CHAT_TEMPLATE_RODIV_2;
}

// The rules after the "[gMASK]<sop>" one, in order.
llm_chat_template detect_rest(const std::string & t) {
    // Matches the loop expression that builds the role tag, not a finished tag. Such a template
    // need not spell out "<|assistant|>", which is what the caller's own rule for this format
    // looks for.
    if (has(t, "<|{{ item['role'] }}|>") && has(t, "<|begin_of_image|>")) {
        return LLM_CHAT_TEMPLATE_GLMEDGE;
    }
    // A text with both "<|user|>" and "<|assistant|>" was already decided by
    // llm_chat_detect_template, so what matches here lacks the literal assistant tag.
    if (has(t, "<|user|>") && has(t, "<|endoftext|>")) {
        return LLM_CHAT_TEMPLATE_ZEPHYR;
    }
    if (has(t, "bos_token + message['role']")) {
        return LLM_CHAT_TEMPLATE_MONARCH;
    }
    if (has(t, "<start_of_turn>")) {
        return LLM_CHAT_TEMPLATE_GEMMA;
    }
    if (has(t, k_orion_marker)) {
        return LLM_CHAT_TEMPLATE_ORION;
    }
    if (has(t, "GPT4 Correct ")) {
        return LLM_CHAT_TEMPLATE_OPENCHAT;
    }
    // The trailing spaces count. "SYSTEM: " then chooses between the two variants, which differ in
    // how write_chat labels the system text.
    if (has(t, "USER: ") && has(t, "ASSISTANT: ")) {
        return has(t, "SYSTEM: ") ? LLM_CHAT_TEMPLATE_VICUNA_ORCA : LLM_CHAT_TEMPLATE_VICUNA;
    }
    if (has(t, "### Instruction:") && has(t, "<|EOT|>")) {
        return LLM_CHAT_TEMPLATE_DEEPSEEK;
    }
    if (has(t, "<|START_OF_TURN_TOKEN|>") && has(t, "<|USER_TOKEN|>")) {
        return LLM_CHAT_TEMPLATE_COMMAND_R;
    }
    if (has(t, "<|start_header_id|>") && has(t, "<|end_header_id|>")) {
        return LLM_CHAT_TEMPLATE_RODIV_3;
    }
    // Without the angle brackets around sop. Neither this marker nor "[gMASK]<sop>" contains the
    // other, so the two chatglm rules cannot claim each other's texts.
    if (has(t, "[gMASK]sop")) {
        return LLM_CHAT_TEMPLATE_CHATGLM_3;
    }
    if (has(t, "<用户>")) {
        return LLM_CHAT_TEMPLATE_MINICPM;
    }
    // One space on each side of the plus signs; the grok-2 rule further down searches for a
    // similar expression with two spaces after the label, so that text passes this rule by.
    if (has(t, "'Assistant: ' + message['content'] + eos_token")) {
        return LLM_CHAT_TEMPLATE_DEEPSEEK_2;
    }
    // The bars are full-width characters and the word separators are not underscores. An ASCII
    // "<|User|>" does not match, so an editor that normalises these strings would break the rule
    // and the writer's output alike.
    if (has(t, "<｜Assistant｜>") && has(t, "<｜User｜>") && has(t, "<｜end▁of▁sentence｜>")) {
        return LLM_CHAT_TEMPLATE_DEEPSEEK_3;
    }
    // All three tags must be present; the tool tag then tells exaone4 from exaone3, the same
    // difference that decides how many table rows write_by_role uses.
    if (has(t, "[|system|]") && has(t, "[|assistant|]") && has(t, "[|endofturn|]")) {
        return has(t, "[|tool|]") ? LLM_CHAT_TEMPLATE_EXAONE_4 : LLM_CHAT_TEMPLATE_EXAONE_3;
    }
    if (has(t, "rwkv-world") || has(t, k_rwkv_world_marker)) {
        return LLM_CHAT_TEMPLATE_RWKV_WORLD;
    }
    // Templates without tool markers are plain granite. Those with them are split by the name of
    // the default system message variable, and its absence means 4.1. The distinction matters to
    // write_granite for tool-call messages.
    if (has(t, "<|start_of_role|>")) {
        if (has(t, "<tool_call>") || has(t, "<tools>")) {
            return has(t, "g4_default_system_message") ? LLM_CHAT_TEMPLATE_GRANITE_4_0 : LLM_CHAT_TEMPLATE_GRANITE_4_1;
        }
        return LLM_CHAT_TEMPLATE_GRANITE;
    }
    if (has(t, "message['role'] + additional_special_tokens[0] + message['content'] + additional_special_tokens[1]")) {
        return LLM_CHAT_TEMPLATE_GIGACHAT;
    }
    if (has(t, "<|role_start|>")) {
        return LLM_CHAT_TEMPLATE_MEGREZ;
    }
    if (has(t, " Ассистент:")) {
        return LLM_CHAT_TEMPLATE_YANDEX;
    }
    // The role tag alone decides nothing. If none of the three inner tests holds, control leaves
    // the block and the later rules still get their turn.
    if (has(t, "<role>ASSISTANT</role>")) {
        // The kind of quote around HUMAN is the distinguishing mark: single quotes mean bailing,
        // while double quotes also need "<think>" to be accepted.
        if (has(t, "'HUMAN'")) {
            return LLM_CHAT_TEMPLATE_BAILING;
        }
        if (has(t, "\"HUMAN\"") && has(t, "<think>")) {
            return LLM_CHAT_TEMPLATE_BAILING_THINK;
        }
        if (has(t, "<role>HUMAN</role>") && has(t, "<|role_end|>")) {
            return LLM_CHAT_TEMPLATE_BAILING2;
        }
    }
    if (has(t, "<|header_start|>") && has(t, "<|header_end|>")) {
        return LLM_CHAT_TEMPLATE_RODIV4;
    }
    // Has no entry in the name table, so this rule is how a template source leads to the format.
    if (has(t, "<|endofuserprompt|>")) {
        return LLM_CHAT_TEMPLATE_USERPROMPT;
    }
    if (has(t, "<|extra_0|>") && has(t, "<|extra_4|>")) {
        return LLM_CHAT_TEMPLATE_HUNYUAN_MOE;
    }
    if (has(t, "<|start|>") && has(t, "<|channel|>")) {
        return LLM_CHAT_TEMPLATE_GPT_OSS;
    }
    // Another block that may fall through. The begin-of-sentence marker is tried first, so a
    // template that contains both inner markers is the vl format.
    if (has(t, "<｜hy_Assistant｜>")) {
        if (has(t, "<｜hy_begin▁of▁sentence｜>")) {
            return LLM_CHAT_TEMPLATE_HUNYUAN_VL;
        }
        if (has(t, "<｜hy_place▁holder▁no▁3｜>")) {
            return LLM_CHAT_TEMPLATE_HUNYUAN_DENSE;
        }
    }
    if (has(t, "<|im_assistant|>assistant<|im_middle|>")) {
        return LLM_CHAT_TEMPLATE_KIMI_K2;
    }
    if (has(t, "<seed:bos>")) {
        return LLM_CHAT_TEMPLATE_SEED_OSS;
    }
    // The two spaces after the quoted label are part of the marker, and so is the missing closing
    // quote at its end; tidying either would stop it matching.
    if (has(t, "'Assistant: '  + message['content'] + '<|separator|>")) {
        return LLM_CHAT_TEMPLATE_GROK_2;
    }
    if (has(t, "[unused9]系统：[unused10]")) {
        return LLM_CHAT_TEMPLATE_PANGU_EMBED;
    }
    // A text holding "<|end|>" together with "<|assistant|>" never gets this far, because the
    // caller has already taken it for phi3.
    if (has(t, "<|begin|>") && has(t, "<|end|>") && has(t, "<|content|>")) {
        return LLM_CHAT_TEMPLATE_SOLAR_OPEN;
    }
    // No rule matched. rodiv_chat_apply_template turns this into -1, and write_chat refuses the
    // value as well.
    return LLM_CHAT_TEMPLATE_UNKNOWN;
}

// The stream a conversation is written to, with the messages and the flag
// that asks for an assistant opening at the end.
struct writer {
    // First member on purpose: llm_chat_apply_template builds the struct by position as { {},
    // chat, add_ass }, so reordering the members means changing that line too.
    std::ostringstream ss;
    // A reference to the caller's list of pointers; neither the list nor the messages are copied,
    // so both must outlive the writer.
    const std::vector<const rodiv_chat_message *> & chat;
    // Read in opening() and nowhere else. Writers that do not call it give the same text for
    // either value.
    bool add_ass;

    // Writes "<prefix><role><infix><content><suffix>" for every message.
    void role_between(const char * prefix, const char * infix, const char * suffix, const char * ass) {
        // The role is copied as given, so an unknown role is written like the others. With "<|",
        // "|>\n" and "<|end|>\n", a user message "Hi" becomes "<|user|>\nHi<|end|>\n".
        for (const auto * m : chat) {
            ss << prefix << m->role << infix << m->content << suffix;
        }
        opening(ass);
    }

    // Each entry is {role, prefix, suffix}; a role with no entry takes the
    // other prefix and suffix, and writes nothing when that prefix is null.
    // `trim_content` writes trim(content).
    void by_role(const char * const (*entries)[3], size_t n, bool trim_content, const char * other_prefix,
                 const char * other_suffix, const char * ass) {
        for (const auto * m : chat) {
            // Start from the fallback pair and let a table entry replace it; the first entry with
            // an equal role wins. The comparison is case-sensitive.
            const char * prefix = other_prefix;
            const char * suffix = other_suffix;
            for (size_t i = 0; i < n; i++) {
                if (strcmp(m->role, entries[i][0]) == 0) {
                    prefix = entries[i][1];
                    suffix = entries[i][2];
                    break;
                }
            }
            // Null and "" differ here: null drops the message, while "" writes the content with no
            // prefix. A caller that passes a non-null fallback prefix must pass a non-null suffix
            // too, as it is streamed unconditionally.
            if (prefix) {
                ss << prefix << (trim_content ? trim(m->content) : std::string(m->content)) << suffix;
            }
        }
        opening(ass);
    }

    void opening(const char * ass) {
        // A null or empty opening leaves the text as it is, for formats whose user suffix already
        // invites the reply.
        if (add_ass && ass) {
            ss << ass;
        }
    }
};

// Takes the table by reference to an array so that N is deduced and cannot disagree with the
// number of rows. With the default arguments, a role outside the table writes nothing.
template <size_t N>
void by_role(writer & w, const char * const (&entries)[N][3], bool trim_content, const char * ass,
             const char * other_prefix = nullptr, const char * other_suffix = nullptr) {
    w.by_role(entries, N, trim_content, other_prefix, other_suffix, ass);
}

// add_ass is not consulted, as a user message already ends with " [/INST]", where the reply
// starts. With system blocks, system S, user U, assistant A, user V gives "[INST]
// <<SYS>>\nS\n<</SYS>>\n\nU [/INST]A</s>[INST] V [/INST]".
void write_rodiv2(writer & w, llm_chat_template tmpl) {
    const bool strip = tmpl == LLM_CHAT_TEMPLATE_RODIV_2_SYS_STRIP;
    const bool bos = tmpl == LLM_CHAT_TEMPLATE_RODIV_2_SYS_BOS;
    // The plain variant is the exception: its system text goes in bare, followed by a single line
    // feed.
    const bool sys_block = tmpl != LLM_CHAT_TEMPLATE_RODIV_2;
    // The first turn opens before any message, so an empty list still writes it.
    w.ss << "[INST] ";
    // Has to start as true to match the opening just written; otherwise the first message would
    // open a second turn.
    bool inside_turn = true;
    for (const auto * m : w.chat) {
        const std::string content = strip ? trim(m->content) : std::string(m->content);
        const std::string role = m->role;
        // Reopens a turn only after a reply has closed the last one. The bos variant puts "<s>"
        // here, on later turns, and not on the first opening.
        if (!inside_turn) {
            w.ss << (bos ? "<s>[INST] " : "[INST] ");
            inside_turn = true;
        }
        if (role == "system") {
            if (sys_block) {
                w.ss << "<<SYS>>\n" << content << "\n<</SYS>>\n\n";
            } else {
                w.ss << content << "\n";
            }
        } else if (role == "user") {
            // Does not end the turn: a second user message in a row is appended without a new
            // "[INST] ".
            w.ss << content << " [/INST]";
        } else {
            // Taken by "assistant" and by any role other than system and user. It is the one
            // branch that closes the turn.
            w.ss << content << "</s>";
            inside_turn = false;
        }
    }
}

// The three variants share one flow and differ in spaces. For user U and assistant A, v1 writes "
// [INST] U [/INST] A</s>", v3 writes "[INST] U[/INST] A</s>" and v3-tekken writes
// "[INST]U[/INST]A</s>". Prompts are compared token by token with what a model was trained on, so
// a stray space matters.
void write_mistral(writer & w, llm_chat_template tmpl) {
    const char * leading = tmpl == LLM_CHAT_TEMPLATE_MISTRAL_V1 ? " " : "";
    const char * trailing = tmpl == LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN ? "" : " ";
    const bool trim_reply = tmpl == LLM_CHAT_TEMPLATE_MISTRAL_V3;
    // Starts closed, so the first message opens the turn and an empty list produces no text.
    bool inside_turn = false;
    for (const auto * m : w.chat) {
        const std::string role = m->role;
        if (!inside_turn) {
            w.ss << leading << "[INST]" << trailing;
            inside_turn = true;
        }
        if (role == "system") {
            // Leaves the turn open, so the system text and the user message that follows share one
            // "[INST]".
            w.ss << m->content << "\n\n";
        } else if (role == "user") {
            w.ss << m->content << leading << "[/INST]";
        } else {
            w.ss << trailing << (trim_reply ? trim(m->content) : std::string(m->content)) << "</s>";
            inside_turn = false;
        }
    }
}

// Keeps no state between messages, since the system text has a block of its own. User U and
// assistant A give "[INST] U[/INST] A</s>" for v7 and the same without the spaces for v7-tekken.
void write_mistral_v7(writer & w, llm_chat_template tmpl) {
    const char * space = tmpl == LLM_CHAT_TEMPLATE_MISTRAL_V7 ? " " : "";
    for (const auto * m : w.chat) {
        const std::string role = m->role;
        if (role == "system") {
            w.ss << "[SYSTEM_PROMPT]" << space << m->content << "[/SYSTEM_PROMPT]";
        } else if (role == "user") {
            w.ss << "[INST]" << space << m->content << "[/INST]";
        } else {
            w.ss << space << m->content << "</s>";
        }
    }
}

void write_gemma(writer & w) {
    // The system text joins the next user turn; a turn of the model never carries it.
    std::string system_prompt;
    for (const auto * m : w.chat) {
        std::string role = m->role;
        if (role == "system") {
            // Texts of several system messages are joined with nothing between them, each one
            // trimmed first.
            system_prompt += trim(m->content);
            continue;
        }
        if (role == "assistant") {
            // Renamed before the checks below, which compare with "model"; the tag also needs the
            // new name.
            role = "model";
        }
        w.ss << "<start_of_turn>" << role << "\n";
        // System S followed by user U gives "<start_of_turn>user\nS\n\nU<end_of_turn>\n". Clearing
        // the held text keeps later user turns from repeating it; it is written only if a turn
        // other than the model's follows.
        if (!system_prompt.empty() && role != "model") {
            w.ss << system_prompt << "\n\n";
            system_prompt.clear();
        }
        w.ss << trim(m->content) << "<end_of_turn>\n";
    }
    w.opening("<start_of_turn>model\n");
}

// System text waits for the next user message, as in write_gemma, but is not trimmed. System S,
// user U, assistant A gives "Human: S\n\nU\n\nAssistant: </s>A</s>".
void write_orion(writer & w) {
    std::string system_prompt;
    for (const auto * m : w.chat) {
        const std::string role = m->role;
        if (role == "system") {
            system_prompt += m->content;
        } else if (role == "user") {
            w.ss << "Human: ";
            if (!system_prompt.empty()) {
                w.ss << system_prompt << "\n\n";
                system_prompt.clear();
            }
            // The assistant label is part of the user turn, so the reply branch writes content
            // alone and add_ass has no effect.
            w.ss << m->content << "\n\nAssistant: </s>";
        } else {
            w.ss << m->content << "</s>";
        }
    }
}

void write_openchat(writer & w) {
    for (const auto * m : w.chat) {
        std::string role = m->role;
        if (role == "system") {
            w.ss << m->content << "<|end_of_turn|>";
        } else {
            // Upper-cases the first letter, "user" becoming "User", so the label agrees with the
            // fixed "Assistant" in the opening. The empty test has to precede role[0].
            if (!role.empty() && role[0] >= 'a' && role[0] <= 'z') {
                role[0] = char(role[0] - 'a' + 'A');
            }
            w.ss << "GPT4 Correct " << role << ": " << m->content << "<|end_of_turn|>";
        }
    }
    w.opening("GPT4 Correct Assistant:");
}

void write_rwkv_world(writer & w) {
    // The assistant opening follows a final user message, whatever add_ass says.
    for (size_t i = 0; i < w.chat.size(); i++) {
        const std::string role = w.chat[i]->role;
        const std::string content = trim(w.chat[i]->content);
        if (role == "system") {
            w.ss << "System: " << content << "\n\n";
        } else if (role == "user") {
            w.ss << "User: " << content << "\n\n";
            // "Last" means last in the list, so a user message followed by one with an unknown
            // role, which writes nothing, gets no opening.
            if (i + 1 == w.chat.size()) {
                w.ss << "Assistant:";
            }
        } else if (role == "assistant") {
            w.ss << "Assistant: " << content << "\n\n";
        }
    }
}

void write_gigachat(writer & w) {
    size_t first = 0;
    // A leading system message shares the "<s>" prefix and is then skipped through `first`. System
    // messages further on match neither branch of the loop and are not written.
    if (!w.chat.empty() && strcmp(w.chat[0]->role, "system") == 0) {
        w.ss << "<s>" << w.chat[0]->content << "<|message_sep|>";
        first = 1;
    } else {
        w.ss << "<s>";
    }
    for (size_t i = first; i < w.chat.size(); i++) {
        const std::string role = w.chat[i]->role;
        if (role == "user") {
            // An empty list of functions follows each user message, ahead of the reply, as a fixed
            // part of the format.
            w.ss << "user<|role_sep|>" << w.chat[i]->content << "<|message_sep|>"
                 << "available functions<|role_sep|>[]<|message_sep|>";
        } else if (role == "assistant") {
            w.ss << "assistant<|role_sep|>" << w.chat[i]->content << "<|message_sep|>";
        }
    }
    w.opening("assistant<|role_sep|>");
}

void write_bailing(writer & w, llm_chat_template tmpl) {
    const bool v2 = tmpl == LLM_CHAT_TEMPLATE_BAILING2;
    // bailing2 supplies a default system turn when the conversation does not begin with one. The
    // empty test comes first because chat[0] does not exist in an empty list.
    if (v2 && (w.chat.empty() || strcmp(w.chat[0]->role, "system") != 0)) {
        w.ss << "<role>SYSTEM</role>detailed thinking off<|role_end|>";
    }
    for (const auto * m : w.chat) {
        // Accepts any role, upper-cased by bailing_role. Only bailing2 closes a message with a
        // tag; in the other two the next "<role>" marks the end.
        w.ss << "<role>" << bailing_role(m->role) << "</role>" << m->content << (v2 ? "<|role_end|>" : "");
    }
    w.opening(tmpl == LLM_CHAT_TEMPLATE_BAILING_THINK ? "<role>ASSISTANT</role><think>" : "<role>ASSISTANT</role>");
}

void write_hunyuan_dense(writer & w) {
    for (size_t i = 0; i < w.chat.size(); i++) {
        const std::string role = w.chat[i]->role;
        const char * content = w.chat[i]->content;
        // System text is written only as the first message and carries no role tag, just the
        // closing marker; a later system message is dropped.
        if (i == 0 && role == "system") {
            w.ss << content << "<｜hy_place▁holder▁no▁3｜>";
        }
        if (role == "assistant") {
            w.ss << "<｜hy_Assistant｜>" << content << "<｜hy_place▁holder▁no▁2｜>";
        } else if (role == "user") {
            // The assistant marker ends the user turn, so the prompt is ready for a reply and
            // add_ass is not read.
            w.ss << "<｜hy_User｜>" << content << "<｜hy_Assistant｜>";
        }
    }
}

void write_hunyuan_vl(writer & w) {
    w.ss << "<｜hy_begin▁of▁sentence｜>";
    for (size_t i = 0; i < w.chat.size(); i++) {
        const std::string role = w.chat[i]->role;
        const char * content = w.chat[i]->content;
        // Here the markers follow the content they belong to, the reverse of write_hunyuan_dense.
        // As there, a system message counts only in first place.
        if (i == 0 && role == "system") {
            w.ss << content << "<｜hy_place▁holder▁no▁3｜>";
        } else if (role == "user") {
            w.ss << content << "<｜hy_User｜>";
        } else if (role == "assistant") {
            w.ss << content << "<｜hy_Assistant｜>";
        }
    }
}

void write_pangu(writer & w) {
    static const char * const markers[][2] = {
        { "system",    "[unused9]系统：" },
        { "user",      "[unused9]用户：" },
        { "assistant", "[unused9]助手：" },
        { "tool",      "[unused9]工具：" },
        { "function",  "[unused9]方法：" },
    };
    // A conversation that starts with another role gets an empty system block. An empty list does
    // not: it yields just the opening, if one is asked for.
    if (!w.chat.empty() && strcmp(w.chat[0]->role, "system") != 0) {
        w.ss << "[unused9]系统：[unused10]";
    }
    for (const auto * m : w.chat) {
        for (const auto & mk : markers) {
            // A role missing from the table finds no match and its message is left out.
            if (strcmp(m->role, mk[0]) == 0) {
                w.ss << mk[1] << m->content << "[unused10]";
                break;
            }
        }
    }
    w.opening("[unused9]助手：");
}

void write_monarch(writer & w) {
    for (size_t i = 0; i < w.chat.size(); i++) {
        // The first message has no "<s>", while the later ones and the opening do. user U then
        // assistant A gives "user\nU</s>\n<s>assistant\nA</s>\n".
        w.ss << (i == 0 ? "" : "<s>") << w.chat[i]->role << "\n" << w.chat[i]->content << "</s>\n";
    }
    w.opening("<s>assistant\n");
}

void write_granite(writer & w, llm_chat_template tmpl) {
    for (const auto * m : w.chat) {
        const std::string role = m->role;
        // A pseudo-role for replies that are tool calls. Plain granite writes it as it is, the 4.x
        // formats name the role "assistant", and all of them add "<|tool_call|>" before the
        // content.
        if (role == "assistant_tool_call") {
            w.ss << "<|start_of_role|>" << (tmpl == LLM_CHAT_TEMPLATE_GRANITE ? "assistant_tool_call" : "assistant")
                 << "<|end_of_role|><|tool_call|>";
        } else {
            w.ss << "<|start_of_role|>" << role << "<|end_of_role|>";
        }
        w.ss << m->content << "<|end_of_text|>\n";
    }
    w.opening("<|start_of_role|>assistant<|end_of_role|>");
}

void write_smolvlm(writer & w) {
    // Written once for the whole conversation and not per message, so even an empty list produces
    // it.
    w.ss << "<|im_start|>";
    static const char * const roles[][3] = {
        { "system", "", "\n\n" },
        { "user", "User: ", "<end_of_utterance>\n" },
    };
    // Roles other than system and user, "assistant" included, take the fallback pair. The system
    // row has an empty, non-null prefix, so its content is written bare.
    by_role(w, roles, false, "Assistant:", "Assistant: ", "<end_of_utterance>\n");
}

void write_gpt_oss(writer & w) {
    for (const auto * m : w.chat) {
        const bool ass = strcmp(m->role, "assistant") == 0;
        // Assistant messages end with "<|return|>" and the others with "<|end|>". The opening
        // below stops after the role, leaving "<|message|>" to the model.
        w.ss << "<|start|>" << m->role << "<|message|>" << m->content << (ass ? "<|return|>" : "<|end|>");
    }
    w.opening("<|start|>assistant");
}

void write_seed_oss(writer & w) {
    for (const auto * m : w.chat) {
        const bool ass = strcmp(m->role, "assistant") == 0;
        // Only replies are trimmed. Both arms of the conditional must be std::string, hence the
        // explicit conversion.
        w.ss << "<seed:bos>" << m->role << "\n" << (ass ? trim(m->content) : std::string(m->content)) << "<seed:eos>";
    }
    w.opening("<seed:bos>assistant\n");
}

void write_grok2(writer & w) {
    for (const auto * m : w.chat) {
        const std::string role = m->role;
        if (role == "system") {
            // System and user text is trimmed but the reply further down is written as it stands;
            // other roles are skipped.
            w.ss << "System: " << trim(m->content) << "<|separator|>\n\n";
        } else if (role == "user") {
            w.ss << "Human: " << trim(m->content) << "<|separator|>\n\n";
        } else if (role == "assistant") {
            w.ss << "Assistant: " << m->content << "<|separator|>\n\n";
        }
    }
    w.opening("Assistant:");
}

void write_kimi_k2(writer & w) {
    static const char * const roles[][3] = {
        { "system",    "<|im_system|>system<|im_middle|>",          "<|im_end|>" },
        { "user",      "<|im_user|>user<|im_middle|>",              "<|im_end|>" },
        { "assistant", "<|im_assistant|>assistant<|im_middle|>",    "<|im_end|>" },
        { "tool",      "<|im_system|>tool<|im_middle|>",            "<|im_end|>" },
    };
    // An unknown role is not dropped: it is written with the assistant prefix. Tool messages have
    // their own row, which uses the system tag with the name "tool".
    by_role(w, roles, false, "<|im_assistant|>assistant<|im_middle|>", "", "<|im_end|>");
}

// Formats whose roles each write a fixed prefix and suffix around the content.
void write_by_role(writer & w, llm_chat_template tmpl) {
    // The cases here must match the list in write_chat that leads to this function. A format added
    // there alone would reach the default branch and write nothing, yet be reported as a success.
    switch (tmpl) {
        case LLM_CHAT_TEMPLATE_DEEPSEEK: {
            static const char * const r[][3] = {
                { "system", "", "" },
                { "user", "### Instruction:\n", "\n" },
                { "assistant", "### Response:\n", "\n<|EOT|>\n" },
            };
            // No fallback is given, so messages of roles outside the table vanish; the same holds
            // for the other calls that pass just one string after the trim flag.
            by_role(w, r, false, "### Response:\n");
            break;
        }
        case LLM_CHAT_TEMPLATE_DEEPSEEK_2: {
            static const char * const r[][3] = {
                { "system", "", "\n\n" },
                { "user", "User: ", "\n\n" },
                { "assistant", "Assistant: ", "<｜end▁of▁sentence｜>" },
            };
            // The opening lacks the space that the assistant prefix has after its colon; the model
            // produces it.
            by_role(w, r, false, "Assistant:");
            break;
        }
        case LLM_CHAT_TEMPLATE_DEEPSEEK_3: {
            static const char * const r[][3] = {
                { "system", "", "\n\n" },
                { "user", "<｜User｜>", "" },
                { "assistant", "<｜Assistant｜>", "<｜end▁of▁sentence｜>" },
            };
            by_role(w, r, false, "<｜Assistant｜>");
            break;
        }
        case LLM_CHAT_TEMPLATE_COMMAND_R: {
            static const char * const r[][3] = {
                { "system", "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>", "<|END_OF_TURN_TOKEN|>" },
                { "user", "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>", "<|END_OF_TURN_TOKEN|>" },
                { "assistant", "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>", "<|END_OF_TURN_TOKEN|>" },
            };
            by_role(w, r, true, "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>");
            break;
        }
        case LLM_CHAT_TEMPLATE_MINICPM: {
            static const char * const r[][3] = {
                { "user", "<用户>", "<AI>" },
            };
            // Roles other than user are written as bare trimmed content. The opening is empty
            // because the user suffix "<AI>" already calls for the reply.
            by_role(w, r, true, nullptr, "", "");
            break;
        }
        case LLM_CHAT_TEMPLATE_EXAONE_3:
        // Both versions share the table and rely on its order: the tool row has to stay last so
        // that exaone3 can leave it out by passing a count of 3.
        case LLM_CHAT_TEMPLATE_EXAONE_4: {
            static const char * const r[][3] = {
                { "system", "[|system|]", "[|endofturn|]\n" },
                { "user", "[|user|]", "\n" },
                { "assistant", "[|assistant|]", "[|endofturn|]\n" },
                { "tool", "[|tool|]", "[|endofturn|]\n" },
            };
            // exaone3 knows no tool role: its table ends before it.
            w.by_role(r, tmpl == LLM_CHAT_TEMPLATE_EXAONE_4 ? 4 : 3, true, nullptr, nullptr, "[|assistant|]");
            break;
        }
        case LLM_CHAT_TEMPLATE_EXAONE_MOE: {
            static const char * const r[][3] = {
                { "system", "<|system|>\n", "<|endofturn|>\n" },
                { "user", "<|user|>\n", "<|endofturn|>\n" },
                { "assistant", "<|assistant|>\n", "<|endofturn|>\n" },
                { "tool", "<|tool|>\n", "<|endofturn|>\n" },
            };
            by_role(w, r, true, "<|assistant|>\n");
            break;
        }
        case LLM_CHAT_TEMPLATE_YANDEX: {
            static const char * const r[][3] = {
                { "user", " Пользователь: ", "\n\n" },
                { "assistant", " Ассистент: ", "\n\n" },
            };
            // "[SEP]" appears in the opening only, not in the prefix of earlier replies. System
            // messages have no row and are not written.
            by_role(w, r, false, " Ассистент:[SEP]");
            break;
        }
        case LLM_CHAT_TEMPLATE_USERPROMPT: {
            static const char * const r[][3] = {
                { "system", "<|system|>", "<|endofsystem|>" },
                { "user", "<|userprompt|>", "<|endofuserprompt|>" },
            };
            // Any role besides system and user counts as a response, so "assistant" needs no row.
            by_role(w, r, false, "<|response|>", "<|response|>", "<|endofresponse|>");
            break;
        }
        case LLM_CHAT_TEMPLATE_HUNYUAN_MOE: {
            static const char * const r[][3] = {
                { "system", "<|startoftext|>", "<|extra_4|>" },
                { "assistant", "", "<|eos|>" },
            };
            // User messages have no row and use the fallback pair, as would an unknown role. The
            // null opening means add_ass changes nothing.
            by_role(w, r, false, nullptr, "<|startoftext|>", "<|extra_0|>");
            break;
        }
        default:
            break;
    }
}

// Writes the conversation to `w.ss`; false for a value that names no format.
bool write_chat(writer & w, llm_chat_template tmpl) {
    // There is no default label, so compilers that warn about unhandled enumerators can point at a
    // new format that is missing here. A value matching no case leaves the switch and returns
    // false.
    switch (tmpl) {
        case LLM_CHAT_TEMPLATE_CHATML:
            w.role_between("<|im_start|>", "\n", "<|im_end|>\n", "<|im_start|>assistant\n");
            return true;
        case LLM_CHAT_TEMPLATE_PHI_3:
            w.role_between("<|", "|>\n", "<|end|>\n", "<|assistant|>\n");
            return true;
        case LLM_CHAT_TEMPLATE_PHI_4:
            w.role_between("<|im_start|>", "<|im_sep|>", "<|im_end|>", "<|im_start|>assistant<|im_sep|>");
            return true;
        case LLM_CHAT_TEMPLATE_FALCON_3:
            w.role_between("<|", "|>\n", "\n", "<|assistant|>\n");
            return true;
        case LLM_CHAT_TEMPLATE_ZEPHYR:
            w.role_between("<|", "|>\n", "<|endoftext|>\n", "<|assistant|>\n");
            return true;
        case LLM_CHAT_TEMPLATE_CHATGLM_3:
            // The conversation prefix goes out once, before the messages, and even when there are
            // none.
            w.ss << "[gMASK]sop";
            // The space after the line feed is part of this format; chatglm4 below has the line
            // feed alone.
            w.role_between("<|", "|>\n ", "", "<|assistant|>");
            return true;
        case LLM_CHAT_TEMPLATE_CHATGLM_4:
            w.ss << "[gMASK]<sop>";
            w.role_between("<|", "|>\n", "", "<|assistant|>\n");
            return true;
        case LLM_CHAT_TEMPLATE_GLMEDGE:
            w.role_between("<|", "|>\n", "", "<|assistant|>");
            return true;
        case LLM_CHAT_TEMPLATE_MEGREZ:
            w.role_between("<|role_start|>", "<|role_end|>", "<|turn_end|>", "<|role_start|>assistant<|role_end|>");
            return true;
        case LLM_CHAT_TEMPLATE_SOLAR_OPEN:
            // The opening ends after the role name and leaves "<|content|>" to be generated.
            w.role_between("<|begin|>", "<|content|>", "<|end|>", "<|begin|>assistant");
            return true;
        case LLM_CHAT_TEMPLATE_RODIV_3:
            // Loops by itself because role_between writes the content untrimmed.
            for (const auto * m : w.chat) {
                w.ss << "<|start_header_id|>" << m->role << "<|end_header_id|>\n\n" << trim(m->content) << "<|eot_id|>";
            }
            w.opening("<|start_header_id|>assistant<|end_header_id|>\n\n");
            return true;
        case LLM_CHAT_TEMPLATE_RODIV4:
            for (const auto * m : w.chat) {
                w.ss << "<|header_start|>" << m->role << "<|header_end|>\n\n" << trim(m->content) << "<|eot|>";
            }
            w.opening("<|header_start|>assistant<|header_end|>\n\n");
            return true;
        case LLM_CHAT_TEMPLATE_RODIV_2:
        case LLM_CHAT_TEMPLATE_RODIV_2_SYS:
        case LLM_CHAT_TEMPLATE_RODIV_2_SYS_BOS:
        case LLM_CHAT_TEMPLATE_RODIV_2_SYS_STRIP:
            write_rodiv2(w, tmpl);
            return true;
        case LLM_CHAT_TEMPLATE_MISTRAL_V1:
        case LLM_CHAT_TEMPLATE_MISTRAL_V3:
        case LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN:
            write_mistral(w, tmpl);
            return true;
        case LLM_CHAT_TEMPLATE_MISTRAL_V7:
        case LLM_CHAT_TEMPLATE_MISTRAL_V7_TEKKEN:
            write_mistral_v7(w, tmpl);
            return true;
        case LLM_CHAT_TEMPLATE_MONARCH: write_monarch(w); return true;
        case LLM_CHAT_TEMPLATE_GEMMA: write_gemma(w); return true;
        case LLM_CHAT_TEMPLATE_ORION: write_orion(w); return true;
        case LLM_CHAT_TEMPLATE_OPENCHAT: write_openchat(w); return true;
        case LLM_CHAT_TEMPLATE_VICUNA:
        case LLM_CHAT_TEMPLATE_VICUNA_ORCA: {
            // The table below depends on this flag and so is not static, unlike the others: a
            // static one would keep the strings of whichever variant was written first.
            const bool orca = tmpl == LLM_CHAT_TEMPLATE_VICUNA_ORCA;
            const char * const r[][3] = {
                { "system", orca ? "SYSTEM: " : "", orca ? "\n" : "\n\n" },
                { "user", "USER: ", "\n" },
                { "assistant", "ASSISTANT: ", "</s>\n" },
            };
            by_role(w, r, false, "ASSISTANT:");
            return true;
        }
        case LLM_CHAT_TEMPLATE_RWKV_WORLD: write_rwkv_world(w); return true;
        case LLM_CHAT_TEMPLATE_DEEPSEEK_OCR:
            for (const auto * m : w.chat) {
                // Contents are joined with no separator, role or opening; any spacing has to come
                // from the messages.
                w.ss << m->content;
            }
            return true;
        case LLM_CHAT_TEMPLATE_GRANITE:
        case LLM_CHAT_TEMPLATE_GRANITE_4_0:
        case LLM_CHAT_TEMPLATE_GRANITE_4_1:
            write_granite(w, tmpl);
            return true;
        case LLM_CHAT_TEMPLATE_GIGACHAT: write_gigachat(w); return true;
        case LLM_CHAT_TEMPLATE_BAILING:
        case LLM_CHAT_TEMPLATE_BAILING_THINK:
        case LLM_CHAT_TEMPLATE_BAILING2:
            write_bailing(w, tmpl);
            return true;
        case LLM_CHAT_TEMPLATE_SMOLVLM: write_smolvlm(w); return true;
        case LLM_CHAT_TEMPLATE_GPT_OSS: write_gpt_oss(w); return true;
        case LLM_CHAT_TEMPLATE_HUNYUAN_DENSE: write_hunyuan_dense(w); return true;
        case LLM_CHAT_TEMPLATE_HUNYUAN_VL: write_hunyuan_vl(w); return true;
        case LLM_CHAT_TEMPLATE_KIMI_K2: write_kimi_k2(w); return true;
        case LLM_CHAT_TEMPLATE_SEED_OSS: write_seed_oss(w); return true;
        case LLM_CHAT_TEMPLATE_GROK_2: write_grok2(w); return true;
        case LLM_CHAT_TEMPLATE_PANGU_EMBED: write_pangu(w); return true;
        case LLM_CHAT_TEMPLATE_DEEPSEEK:
        case LLM_CHAT_TEMPLATE_DEEPSEEK_2:
        case LLM_CHAT_TEMPLATE_DEEPSEEK_3:
        case LLM_CHAT_TEMPLATE_COMMAND_R:
        case LLM_CHAT_TEMPLATE_MINICPM:
        case LLM_CHAT_TEMPLATE_EXAONE_3:
        case LLM_CHAT_TEMPLATE_EXAONE_4:
        case LLM_CHAT_TEMPLATE_EXAONE_MOE:
        case LLM_CHAT_TEMPLATE_YANDEX:
        case LLM_CHAT_TEMPLATE_USERPROMPT:
        case LLM_CHAT_TEMPLATE_HUNYUAN_MOE:
            write_by_role(w, tmpl);
            return true;
        case LLM_CHAT_TEMPLATE_UNKNOWN:
            break;
    }
    return false;
}

}  // namespace

const std::map<std::string, llm_chat_template> & llm_chat_templates() {
    // Hands out the table itself, not a copy, so the reference holds for the life of the program.
    return k_chat_templates;
}

llm_chat_template llm_chat_template_from_str(const std::string & name) {
    // map::at throws std::out_of_range for an unknown name. Use llm_chat_detect_template where an
    // unknown text should give a value instead.
    return k_chat_templates.at(name);
}

llm_chat_template llm_chat_detect_template(const std::string & t) {
    // The whole text must equal a name. This has to come before the marker rules: "mistral-v3"
    // would otherwise match the prefix rule below, hold none of the markers and be taken for
    // rodiv2.
    const auto named = k_chat_templates.find(t);
    if (named != k_chat_templates.end()) {
        return named->second;
    }
    // This marker settles the matter: if neither of the two inner markers is present the answer is
    // chatml, and no later rule is tried.
    if (has(t, "<|im_start|>")) {
        if (has(t, "<|im_sep|>")) {
            return LLM_CHAT_TEMPLATE_PHI_4;
        }
        if (has(t, "<end_of_utterance>")) {
            return LLM_CHAT_TEMPLATE_SMOLVLM;
        }
        return LLM_CHAT_TEMPLATE_CHATML;
    }
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not scan the text. detect_inst always decides, so nothing below sees such a text.
    if (t.rfind("mistral", 0) == 0 || has(t, "[INST]")) {
        return detect_inst(t);
    }
    if (has(t, "<|assistant|>")) {
        // Within this block the order matters: "<|end|>" outranks the chatglm4 marker, and both
        // are tried before the formats that share "<|user|>".
        if (has(t, "<|end|>")) {
            return LLM_CHAT_TEMPLATE_PHI_3;
        }
        if (has(t, "[gMASK]<sop>")) {
            return LLM_CHAT_TEMPLATE_CHATGLM_4;
        }
        if (has(t, "<|user|>")) {
            if (has(t, "<|tool_declare|>")) {
                return LLM_CHAT_TEMPLATE_EXAONE_MOE;
            }
            // "</s>" is the only difference looked for between these two; without it the text is
            // glmedge.
            return has(t, "</s>") ? LLM_CHAT_TEMPLATE_FALCON_3 : LLM_CHAT_TEMPLATE_GLMEDGE;
        }
    } else if (has(t, "[gMASK]<sop>")) {
        return LLM_CHAT_TEMPLATE_CHATGLM_4;
    }
    // Reached by texts without "<|assistant|>" and "[gMASK]<sop>", and by those that have the
    // assistant tag but none of the markers that go with it.
    return detect_rest(t);
}

// Returns the length of the text in bytes, or -1 with dest left as it was. On success dest is
// replaced, not appended to. The messages' role and content must not be null here; the C entry
// point checks that before calling.
int32_t llm_chat_apply_template(llm_chat_template tmpl, const std::vector<const rodiv_chat_message *> & chat,
                                std::string & dest, bool add_ass) {
    writer w{ {}, chat, add_ass };
    if (!write_chat(w, tmpl)) {
        return -1;
    }
    std::string text = w.ss.str();
    // The length is returned as int32_t, so a text of more than 2147483647 bytes could not be
    // reported and is refused before dest is touched.
    if (text.size() > size_t(INT32_MAX)) {
        return -1;
    }
    dest = std::move(text);
    return int32_t(dest.size());
}

int32_t rodiv_chat_apply_template(const char * tmpl, const rodiv_chat_message * chat, size_t n_msg, bool add_ass,
                                  char * buf, int32_t length) {
    // A null list is acceptable when n_msg is 0; some formats still write a prefix or an opening
    // then.
    if (n_msg > 0 && !chat) {
        return -1;
    }
    try {
        std::vector<const rodiv_chat_message *> msgs;
        msgs.reserve(n_msg);
        for (size_t i = 0; i < n_msg; i++) {
            // The writers pass these pointers to strcmp and to std::string, neither of which
            // accepts null. One bad message rejects the whole call, with buf still untouched.
            if (!chat[i].role || !chat[i].content) {
                return -1;
            }
            msgs.push_back(&chat[i]);
        }
        // A null template means chatml. Otherwise the string may be a built-in name or a full
        // template source, as detection handles both.
        const llm_chat_template detected = llm_chat_detect_template(tmpl ? tmpl : "chatml");
        if (detected == LLM_CHAT_TEMPLATE_UNKNOWN) {
            return -1;
        }
        std::string text;
        const int32_t res = llm_chat_apply_template(detected, msgs, text, add_ass);
        if (res < 0) {
            return res;
        }
        // With no buffer, or a length of 0 or less, the call only measures; the check also keeps
        // size_t(length) - 1 from wrapping around.
        if (buf && length > 0) {
            // Always a terminated string, cut to the buffer when the text is longer.
            const size_t n = std::min(text.size(), size_t(length) - 1);
            memcpy(buf, text.data(), n);
            buf[n] = '\0';
        }
        // The full length, without the terminator, even if the copy was cut. A 10-byte text with
        // length 8 copies 7 bytes and a terminator and returns 10; a result of length or more
        // therefore tells the caller to retry with at least result + 1 bytes.
        return res;
    } catch (const std::exception &) {
        // Only an allocation failure reaches here; the C caller gets the error value.
        return -1;
    }
}

// Fills at most len entries and returns the total number of names, so a caller can ask with a null
// output first, allocate, and call again. The strings belong to the table and must not be freed.
int32_t rodiv_chat_builtin_templates(const char ** output, size_t len) {
    const size_t n = std::min(len, k_chat_template_names.size());
    for (size_t i = 0; i < n && output; i++) {
        output[i] = k_chat_template_names[i];
    }
    return int32_t(k_chat_template_names.size());
}
