// The two BPE vocabularies with sessions of their own.
//
// Hybrid DNA models read text mixed with DNA: a stretch between "<dna>" and
// "</dna>" (and, when the vocabulary asks, a DNA-looking run of plain text)
// becomes fixed-length k-mer tokens framed by the two tags' ids, everything
// else plain BPE. K-mer token texts end with U+E000 in the text-to-id map;
// a short last k-mer is padded with 'N' when the vocabulary holds N-padded
// k-mers, else with 'A'. A vocabulary without the tags or "<oov>" is plain
// BPE. The whitespace session cuts its text into words at white space and
// merges each word alone, so no merge ever spans a space.
#include "rodiv-vocab-impl.h"

#include "unicode.h"

// Splits text into stretches and appends token ids in text order, handing ordinary text to the BPE
// base session through each session's bpe hook. The DNA tokenize walks the tags and routes
// stretches to tokenize_text or tokenize_dna; tokenize_text may in turn send runs it detects to
// tokenize_dna. The tag ids, the unknown-k-mer id and the pad base are members that tokenize sets
// before it routes anything, so the helpers rely on it having run first.
const std::string dna_kmer_marker = "\xEE\x80\x80";

namespace {

// The four bases plus the IUPAC ambiguity codes, upper case only, so callers fold the case first.
bool is_nucleotide(char c) {
    switch (c) {
        case 'A': case 'C': case 'G': case 'T': case 'R': case 'Y': case 'S': case 'W':
        case 'K': case 'M': case 'B': case 'D': case 'H': case 'V': case 'N':
            return true;
        default:
            return false;
    }
}

bool is_plain_base(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

} // namespace

// Drops the empty stretches that arise when a tag or DNA run starts or ends the text or touches
// another.
void llm_tokenizer_hybriddna_session::plain(const std::string & text, std::vector<rodiv_token> & output) {
    if (!text.empty()) {
        bpe(text, output);
    }
}

void llm_tokenizer_hybriddna_session::tokenize(const std::string & text, std::vector<rodiv_token> & output) {
    dna_open_id  = vocab.text_to_token(dna_open_tag);
    dna_close_id = vocab.text_to_token(dna_close_tag);
    oov_id       = vocab.text_to_token("<oov>");
    if (dna_open_id == RODIV_TOKEN_NULL || dna_close_id == RODIV_TOKEN_NULL || oov_id == RODIV_TOKEN_NULL) {
        bpe(text, output);
        return;
    }
    // With k-mers of 6 the probe is "ANNNNN" plus the marker. kmer_size must be at least 1, or the
    // subtraction wraps.
    const std::string probe = "A" + std::string(kmer_size - 1, 'N') + dna_kmer_marker;
    pad_base                = vocab.text_to_token(probe) != RODIV_TOKEN_NULL ? 'N' : 'A';

    for (size_t e = 0; e < text.size();) {
        const size_t open  = text.find(dna_open_tag, e);
        const size_t close = text.find(dna_close_tag, e);
        if (open == std::string::npos && close == std::string::npos) {
            tokenize_text(text.substr(e), output);
            return;
        }
        // A closing tag with no opening tag before it makes everything since e DNA, emitted
        // without the opening id: "ACGTAC</dna>hi" gives one k-mer, the closing id, then "hi" as
        // text.
        if (open == std::string::npos || (close != std::string::npos && close < open)) {
            tokenize_dna(text.substr(e, close - e), false, true, output);
            e = close + dna_close_tag.size();
            continue;
        }
        tokenize_text(text.substr(e, open - e), output);
        const size_t p = open + dna_open_tag.size();
        if (close == std::string::npos) {
            tokenize_dna(text.substr(p), true, false, output);
            return;
        }
        // A second opening tag before the close is not special: its characters are cut into k-mers
        // like the rest and come out as oov_id.
        tokenize_dna(text.substr(p, close - p), true, true, output);
        e = close + dna_close_tag.size();
    }
}

void llm_tokenizer_hybriddna_session::tokenize_text(const std::string & text, std::vector<rodiv_token> & output) {
    if (!vocab.get_dna_auto_tags()) {
        plain(text, output);
        return;
    }
    // Joining spaced groups first lets the scan below see them as one run.
    const std::string s           = normalize_spaced_dna(text);
    size_t            plain_start = 0;
    for (size_t i = 0; i < s.size();) {
        if (!is_nucleotide(upper(s[i]))) {
            i++;
            continue;
        }
        size_t j = i;
        size_t h = 0;
        while (j < s.size() && is_nucleotide(upper(s[j]))) {
            h += is_plain_base(upper(s[j])) ? 0 : 1;
            j++;
        }
        const size_t len = j - i;
        // Six or more plain bases qualify, or twelve or more letters with at most one in five
        // ambiguous: of 12 letters, 2 ambiguous pass (10 <= 12) and 3 fail (15 > 12). Word
        // boundaries are not checked, so "gattaca" counts as DNA. A rejected run stays in the
        // pending plain stretch because plain_start does not move.
        if ((len >= 6 && h == 0) || (len >= 12 && 5 * h <= len)) {
            plain(s.substr(plain_start, i - plain_start), output);
            tokenize_dna(s.substr(i, len), true, true, output);
            plain_start = j;
        }
        i = j;
    }
    plain(s.substr(plain_start), output);
}

// Removes the blanks from sequences written as at least six groups of one to five upper-case
// bases, 12 bases or more in total; other text is copied unchanged.
std::string llm_tokenizer_hybriddna_session::normalize_spaced_dna(const std::string & text) {
    const size_t n = text.size();
    std::string  out;
    out.reserve(n);
    for (size_t d = 0; d < n;) {
        if (!is_plain_base(text[d]) || (d > 0 && is_ascii_letter(text[d - 1]))) {
            out += text[d++];
            continue;
        }
        size_t region_end = std::string::npos;
        size_t p          = d;
        for (int group = 1;; ++group) {
            size_t e = p;
            while (e < n && e - p < 5 && is_plain_base(text[e])) {
                e++;
            }
            if (e == p) {
                break;
            }
            // Remembers the latest acceptable end, so a later group that runs into a letter does
            // not spoil the groups already accepted.
            if (group >= 6 && (e == n || !is_ascii_letter(text[e]))) {
                region_end = e;
            }
            if (e == n) {
                break;
            }
            size_t q = e;
            while (q < n && (text[q] == ' ' || text[q] == '\t')) {
                q++;
            }
            if (q == e || q == n) {
                break;
            }
            p = q;
        }
        if (region_end == std::string::npos) {
            out += text[d++];
            continue;
        }
        std::string joined;
        for (size_t k = d; k < region_end; ++k) {
            if (text[k] != ' ' && text[k] != '\t') {
                joined += text[k];
            }
        }
        // "AC GT AC GT AC GT" has 12 bases and is joined; "A C G T A C" has six and keeps its
        // spacing.
        if (joined.size() >= 12) {
            out += joined;
        } else {
            out.append(text, d, region_end - d);
        }
        d = region_end;
    }
    return out;
}

// The range must hold at most kmer_size code points, or the padding length wraps.
rodiv_token llm_tokenizer_hybriddna_session::kmer_to_token(const uint32_t * first, const uint32_t * last) const {
    std::string kmer;
    for (const uint32_t * c = first; c != last; ++c) {
        // Testing the range before narrowing keeps U+0141 from being cut down to 'A'.
        const char u = *c < 0x80 ? upper(char(*c)) : 0;
        if (!is_plain_base(u)) {
            return oov_id;
        }
        kmer += u;
    }
    // "ACGT" becomes "ACGTNN" or "ACGTAA", depending on pad_base.
    kmer.append(kmer_size - kmer.size(), pad_base);
    kmer += dna_kmer_marker;
    const rodiv_token id = vocab.text_to_token(kmer);
    return id == RODIV_TOKEN_NULL ? oov_id : id;
}

void llm_tokenizer_hybriddna_session::tokenize_dna(const std::string & text, bool add_open, bool add_close,
                                                   std::vector<rodiv_token> & output) {
    if (add_open) {
        output.push_back(dna_open_id);
    }
    // Counting code points makes a non-ASCII character fill one k-mer position, not several. White
    // space is trimmed only at the ends; inside, it turns its k-mer into oov_id.
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    size_t                      b    = 0;
    size_t                      e    = cpts.size();
    while (b < e && unicode_cpt_flags_from_cpt(cpts[b]).is_whitespace()) {
        b++;
    }
    while (e > b && unicode_cpt_flags_from_cpt(cpts[e - 1]).is_whitespace()) {
        e--;
    }
    // Eight bases give a full k-mer and a padded one of two; an empty stretch gives only the
    // requested tags.
    for (size_t at = b; at < e; at += kmer_size) {
        output.push_back(kmer_to_token(cpts.data() + at, cpts.data() + std::min(e, at + kmer_size)));
    }
    if (add_close) {
        output.push_back(dna_close_id);
    }
}

void llm_tokenizer_whitespace_session::tokenize(const std::string & text, std::vector<rodiv_token> & output) {
    const bool  lowercase = vocab.get_normalizer_opts().lowercase;
    std::string word;
    for (uint32_t c : unicode_cpts_from_utf8(text)) {
        if (unicode_cpt_flags_from_cpt(c).is_whitespace()) {
            if (!word.empty()) {
                bpe(word, output);
                word.clear();
            }
            continue;
        }
        word += unicode_cpt_to_utf8(lowercase ? unicode_tolower(c) : c);
    }
    // The last word has no white space behind it to flush it.
    if (!word.empty()) {
        bpe(word, output);
    }
}
