// The stage library's state writers and readers: the core's state
// interfaces over a caller's callbacks, so a seat's state crosses without a
// second whole copy in memory.
//
// Tensor ranges cross in pieces of at most 8 MiB, read or filled in place
// when the tensor lives in host memory and through one staging buffer when
// it does not; the sink writer hands them over by reference instead and
// copies nothing.
// Every refusal (a callback answering 0, a stream shorter than what the
// memory reads) is an exception, which the interface functions turn into
// their status and text.
#pragma once

#include "dudavo.h"
#include "rodiv-impl.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

constexpr size_t kStateStagingMax = 8u * 1024u * 1024u;

class StateStreamWriter : public rodiv_io_write_i {
  public:
    StateStreamWriter(dudavo_state_write_fn write, void * user) : write_(write), user_(user) {}

    void   write(const void * src, size_t size) override;
    void   write_tensor(const dade_tensor * tensor, size_t offset, size_t size) override;
    size_t n_bytes() override { return (size_t) n_bytes_; }

  private:
    dudavo_state_write_fn write_;
    void *                user_;
    uint64_t              n_bytes_ = 0;
    std::vector<uint8_t>  staging_;
};

class StateStreamReader : public rodiv_io_read_i {
  public:
    StateStreamReader(dudavo_state_read_fn read, void * user, uint64_t total) :
        read_(read), user_(user), total_(total) {}

    // Refuses (before the callback is asked) a piece that runs past the
    // declared total.
    void   read(void * dst, size_t size) override;
    void   read_tensor(dade_tensor * tensor, size_t offset, size_t size) override;
    void   discard() override {}
    size_t n_bytes() override { return (size_t) n_bytes_; }

    // The text of the first refusal this reader threw, empty when none: a
    // memory that turns a read error into its own message still fails for
    // this reason.
    const std::string & refusal() const { return refusal_; }

  private:
    [[noreturn]] void refuse(const char * text);

    std::string          refusal_;
    dudavo_state_read_fn read_;
    void *               user_;
    uint64_t             total_;
    uint64_t             n_bytes_ = 0;
    std::vector<uint8_t> staging_;
};

class StateSinkWriter : public rodiv_io_write_i {
  public:
    explicit StateSinkWriter(const dudavo_state_sink & sink) : sink_(sink) {}

    void   write(const void * src, size_t size) override;
    void   write_tensor(const dade_tensor * tensor, size_t offset, size_t size) override;
    size_t n_bytes() override { return (size_t) n_bytes_; }

  private:
    const dudavo_state_sink & sink_;
    uint64_t                  n_bytes_ = 0;
};
