// Extended batches made for a context: the limits come from the context
// (batch size, sequence count, memory, input and state widths of its model
// and kind), and a classic batch is converted with them.
#include "rodiv-batch-ext-ctx.h"

#include "rodiv-context.h"
#include "rodiv-model.h"

rodiv_batch_ext * rodiv_batch_ext_new(const rodiv_context & ctx) {
    const rodiv_model & model = ctx.get_model();
    const int32_t       type  = ctx.get_cparams().ctx_type;
    auto *              b     = new rodiv_batch_ext(
        ctx.n_batch(), rodiv_batch_ext_select_n_embd_inp(type, model.arch, model.hparams),
        model.hparams.n_embd_inp_enc_v(), int32_t(ctx.n_seq_max()), ctx.get_memory(),
        rodiv_vocab_n_tokens(&model.vocab), model.hparams.n_pos_per_embd());
    b->n_embd_state = rodiv_batch_ext_select_n_embd_state(type, model.hparams);
    return b;
}

rodiv_batch_ext * rodiv_batch_ext_init(rodiv_context * ctx) { return rodiv_batch_ext_new(*ctx); }

rodiv_batch_compat::rodiv_batch_compat(const rodiv_context & ctx, const rodiv_batch & batch, uint64_t n_embd) :
    ext(rodiv_batch_ext_new(ctx)) {
    ok = rodiv_batch_ext_from_classic(*ext, batch, n_embd);
}

rodiv_batch_compat::~rodiv_batch_compat() { delete ext; }
