// The codec entry points of this library's messages (encoded_len, encode_append,
// decode, declared in proto.hpp), defined over the field tables of protowire's
// message-table driver. Expand TORVO_PROTO_DEFINE_CODEC(M) in namespace
// torvo_router::proto after MessageDef<M> is specialised.
#pragma once

#include "protowire/message.hpp"
#include "torvo_router/proto/proto.hpp"

#define TORVO_PROTO_DEFINE_CODEC(M)                                              \
  template <>                                                                    \
  std::size_t encoded_len<M>(const M& m) {                                       \
    return ::protowire::encoded_len(m);                                          \
  }                                                                              \
  template <>                                                                    \
  void encode_append<M>(const M& m, std::vector<std::uint8_t>& out) {            \
    ::protowire::encode_append(m, out);                                          \
  }                                                                              \
  template <>                                                                    \
  DecodeResult<M> decode<M>(std::span<const std::uint8_t> bytes) {               \
    return ::protowire::decode<M>(bytes);                                        \
  }
