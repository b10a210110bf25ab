// The corpus and the byte-level BPE trainer of the test vocabularies, apart
// from their GGUF writers so that test programs over any build of the
// tensor library can link them (vocab_fixtures.h builds on this).
//
// The byte-level alphabet and the trainer are written here from their
// definitions and share no code with the tokenizers they check.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vocab_fixtures {

// A small corpus of English prose with some other scripts, digits and
// contractions, the same on every run.
const std::string & corpus();

// The byte-level alphabet: bytes that print as themselves keep their code
// point, the other bytes take U+0100 upwards in byte order.
std::string byte_symbol(uint8_t byte);
// A byte string in the alphabet.
std::string byte_encode(const std::string & bytes);

// The characters of a text, cut by their lead bytes (a stray continuation
// byte stands alone; a cut-short sequence keeps what is left).
std::vector<std::string> utf8_chars(const std::string & s);

// The words of a text, cut before every space, tab or line break (the
// white space starts the next word).
std::vector<std::string> words_of(const std::string & text);

// Learns n_merges merges over the words of the text (cut before each space,
// byte-level encoded): the most frequent adjacent pair first, ties by the
// smaller pair text. Returns "left right" texts in rank order.
std::vector<std::string> train_bpe(const std::string & text, int n_merges);

} // namespace vocab_fixtures
