// The grammar sampler: a grammar in a sampler chain. Its apply gives
// -infinity to every candidate the grammar cannot take next and its accept
// moves the grammar on with the token finally chosen; it selects nothing
// and has no on-device form. The sampler keeps the grammar's text so that
// a reset can build the grammar afresh (a lazy one then waits for its
// trigger again).
#include "rodiv-grammar.h"
#include "rodiv-sampler.h"

#include <string>
#include <vector>

namespace {

// Both public constructors go through grammar_init, which builds this state and passes it to
// rodiv_sampler_init with the function table further down. Each callback then gets the state back
// from smpl->ctx through grammar_state. The state owns its grammar: a reset replaces it and
// grammar_free releases it. While the grammar is null, accept, apply and reset return without
// doing anything.
struct rodiv_sampler_grammar {
    // Borrowed: grammar_free leaves it alone, so it must outlive the sampler.
    const rodiv_vocab * vocab = nullptr;
    std::string         grammar_str;
    std::string         grammar_root;
    rodiv_grammar *     grammar = nullptr;  // null: the sampler changes nothing
};

// The cast is unchecked, so smpl must have been built with rodiv_sampler_grammar_i. A const
// sampler still yields mutable state.
rodiv_sampler_grammar * grammar_state(const rodiv_sampler * smpl) {
    return static_cast<rodiv_sampler_grammar *>(smpl->ctx);
}

const char * grammar_name(const rodiv_sampler *) {
    return "grammar";
}

void grammar_accept(rodiv_sampler * smpl, rodiv_token token) {
    rodiv_sampler_grammar * ctx = grammar_state(smpl);
    if (ctx->grammar) {
        rodiv_grammar_accept_impl(*ctx->grammar, token);
    }
}

void grammar_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    rodiv_sampler_grammar * ctx = grammar_state(smpl);
    if (ctx->grammar) {
        rodiv_grammar_apply_impl(*ctx->grammar, cur_p);
    }
}

void grammar_reset(rodiv_sampler * smpl) {
    rodiv_sampler_grammar * ctx = grammar_state(smpl);
    if (!ctx->grammar) {
        return;
    }
    // These pointers refer to strings inside the old grammar, so it has to stay alive until the
    // new one is built.
    std::vector<const char *> patterns;
    patterns.reserve(ctx->grammar->trigger_patterns.size());
    for (const rodiv_grammar_trigger_pattern & p : ctx->grammar->trigger_patterns) {
        patterns.push_back(p.pattern.c_str());
    }
    const std::vector<rodiv_token> & tokens = ctx->grammar->trigger_tokens;
    // The text and root come from the sampler, while the lazy flag and triggers come from the old
    // grammar, as the sampler keeps no copy of them.
    rodiv_grammar * fresh = rodiv_grammar_init_impl(ctx->grammar->vocab, ctx->grammar_str.c_str(),
                                                    ctx->grammar_root.c_str(), ctx->grammar->lazy, patterns.data(),
                                                    patterns.size(), tokens.data(), tokens.size());
    if (fresh) {
        // the same vocabulary: its decoded pieces serve the new grammar too
        fresh->pieces = ctx->grammar->pieces;
    }
    // The old grammar goes last, because the patterns, the tokens reference and the pieces above
    // are all read from it.
    rodiv_grammar_free_impl(ctx->grammar);
    ctx->grammar = fresh;
}

// Declared early because the table needs this function and its body needs the table.
rodiv_sampler * grammar_clone(const rodiv_sampler * smpl);

void grammar_free(rodiv_sampler * smpl) {
    rodiv_sampler_grammar * ctx = grammar_state(smpl);
    rodiv_grammar_free_impl(ctx->grammar);
    delete ctx;
}

// The initialisers are positional and the names are only comments, so the order must follow the
// fields of rodiv_sampler_i.
const rodiv_sampler_i rodiv_sampler_grammar_i = {
    /*.name              =*/ grammar_name,
    /*.accept            =*/ grammar_accept,
    /*.apply             =*/ grammar_apply,
    /*.reset             =*/ grammar_reset,
    /*.clone             =*/ grammar_clone,
    /*.free              =*/ grammar_free,
    /*.backend_init      =*/ nullptr,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ nullptr,
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ nullptr,
};

// The text is copied along with the grammar so that the clone can be reset by itself. Without a
// grammar the strings stay empty and the clone changes nothing either.
rodiv_sampler * grammar_clone(const rodiv_sampler * smpl) {
    const rodiv_sampler_grammar * src = grammar_state(smpl);
    auto *                        ctx = new rodiv_sampler_grammar;
    ctx->vocab                        = src->vocab;
    if (src->grammar) {
        ctx->grammar_str  = src->grammar_str;
        ctx->grammar_root = src->grammar_root;
        // Each sampler frees its own grammar, so sharing the pointer would free it twice.
        ctx->grammar      = rodiv_grammar_clone_impl(*src->grammar);
    }
    return rodiv_sampler_init(&rodiv_sampler_grammar_i, ctx);
}

// Null or empty text gives a working sampler without a grammar, whereas text that fails to build
// gives null. With non-empty text grammar_root must not be null, since it is copied into a
// std::string.
rodiv_sampler * grammar_init(const rodiv_vocab * vocab, const char * grammar_str, const char * grammar_root,
                             bool lazy, const char ** trigger_patterns, size_t num_trigger_patterns,
                             const rodiv_token * trigger_tokens, size_t num_trigger_tokens) {
    auto * ctx  = new rodiv_sampler_grammar;
    ctx->vocab  = vocab;
    if (grammar_str != nullptr && grammar_str[0] != '\0') {
        ctx->grammar = rodiv_grammar_init_impl(vocab, grammar_str, grammar_root, lazy, trigger_patterns,
                                               num_trigger_patterns, trigger_tokens, num_trigger_tokens);
        if (!ctx->grammar) {
            // No sampler holds the state yet, so it is deleted directly.
            delete ctx;
            return nullptr;
        }
        ctx->grammar_str  = grammar_str;
        ctx->grammar_root = grammar_root;
    }
    return rodiv_sampler_init(&rodiv_sampler_grammar_i, ctx);
}

}  // namespace

rodiv_sampler * rodiv_sampler_init_grammar(const rodiv_vocab * vocab, const char * grammar_str,
                                           const char * grammar_root) {
    return grammar_init(vocab, grammar_str, grammar_root, false, nullptr, 0, nullptr, 0);
}

// The lazy flag is stored in the grammar, from which a reset reads it again.
rodiv_sampler * rodiv_sampler_init_grammar_lazy_patterns(const rodiv_vocab * vocab, const char * grammar_str,
                                                         const char * grammar_root, const char ** trigger_patterns,
                                                         size_t num_trigger_patterns,
                                                         const rodiv_token * trigger_tokens,
                                                         size_t num_trigger_tokens) {
    return grammar_init(vocab, grammar_str, grammar_root, true, trigger_patterns, num_trigger_patterns,
                        trigger_tokens, num_trigger_tokens);
}
