// nlohmann::json for the project's sources: the library's header, and its
// parser, lexer and serializer for the inputs the sources read (a string, a
// character array or literal, a byte vector, a stream) declared as
// instantiated elsewhere. Each source that parsed or dumped compiled and
// optimised that code again, seconds of a small source's time; one source
// of runtime_json (runtime_json.cpp) instantiates it for all of them. An
// input of another type still compiles, with its own instance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The parser and lexer of each input adapter, its SAX builders and the
// serializer (instantiated in runtime_json.cpp with the same list).
#define RUNTIME_JSON_INSTANCES(KIND)                                                                   \
    KIND template class nlohmann::detail::lexer<nlohmann::json,                                         \
        nlohmann::detail::iterator_input_adapter<const char *>>;                                        \
    KIND template class nlohmann::detail::parser<nlohmann::json,                                        \
        nlohmann::detail::iterator_input_adapter<const char *>>;                                        \
    KIND template class nlohmann::detail::lexer<nlohmann::json,                                         \
        nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                         \
    KIND template class nlohmann::detail::parser<nlohmann::json,                                        \
        nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                         \
    KIND template class nlohmann::detail::lexer<nlohmann::json,                                         \
        nlohmann::detail::iterator_input_adapter<std::vector<uint8_t>::const_iterator>>;                \
    KIND template class nlohmann::detail::parser<nlohmann::json,                                        \
        nlohmann::detail::iterator_input_adapter<std::vector<uint8_t>::const_iterator>>;                \
    KIND template class nlohmann::detail::lexer<nlohmann::json,                                         \
        nlohmann::detail::iterator_input_adapter<std::vector<uint8_t>::iterator>>;                      \
    KIND template class nlohmann::detail::parser<nlohmann::json,                                        \
        nlohmann::detail::iterator_input_adapter<std::vector<uint8_t>::iterator>>;                      \
    KIND template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::input_stream_adapter>; \
    KIND template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::input_stream_adapter>; \
    KIND template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                          \
    KIND template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                 \
    KIND template class nlohmann::detail::serializer<nlohmann::json>;

#ifndef RUNTIME_JSON_INSTANTIATE
RUNTIME_JSON_INSTANCES(extern)
#endif
