#pragma once
// The wait for a caster's answer to an upload request, the one every uploader uses, so that
// all of them decide alike and at the same moment: the answer is judged by JudgeSourceReply
// when its first line ends, or kSourceReplyWait after its first byte when it has not ended by
// then (a caster may send "ICY 200 OK" without a line end and wait for data).
//
// Owned by shared_ptr. Begin, Feed and End run on the strand of the owner's connection; the
// wait's end runs there too, so a verdict is never overtaken by a later block.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "net/tcp_socket.h"

namespace ntrip {

class SourceReplyWait : public std::enable_shared_from_this<SourceReplyWait> {
 public:
  // Once per connection: verdict 1 admitted or -1 refused, the first line (trimmed), and every
  // byte of the answer gathered until then. Runs without the wait's lock held.
  using OnVerdict = std::function<void(int verdict, const std::string& line, std::string reply)>;

  static std::shared_ptr<SourceReplyWait> New(const net::TcpStrand& strand, OnVerdict on_verdict);

  // A new connection: nothing gathered, nothing decided.
  void Begin();
  // Bytes from the caster. True when they belong to the answer (the verdict has run when they
  // completed it); false once the answer of this connection is decided.
  bool Feed(std::span<const std::uint8_t> bytes);
  // The connection is gone: a running wait ends with no verdict. Gives what was gathered of
  // an answer still undecided.
  std::string End();
  bool Decided() const;

 private:
  SourceReplyWait(const net::TcpStrand& strand, OnVerdict on_verdict);
  // Judges the answer of connection conn as it stands; ended: the wait is over.
  void Judge(std::uint64_t conn, bool ended);

  const net::TcpStrand strand_;
  const OnVerdict on_verdict_;
  mutable std::mutex mu_;   // the fields below
  std::uint64_t conn_ = 0;  // grows at every Begin and End: waits of older ones drop out
  bool decided_ = true;     // nothing is judged before the first Begin
  std::string reply_;
};

}  // namespace ntrip
