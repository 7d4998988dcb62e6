/*
 * Turns a command string into a running program's channel object by way of the creator registry.
 * While static objects are initialised, the scheme keys are registered with creators that check
 * their argument and hand the whole command, key included, to a channel constructor. A later
 * request cuts the key out of its command, asks the registry for an instance and casts the result
 * to the channel interface. Refusals reach the caller either as the constructor's own error or as
 * an empty object, which the final cast turns into an error.
 */
#include "channels/comm_factory.h"

#include <any>
#include <stdexcept>

#include "channels/comm_file.h"
#include "channels/comm_multi.h"
#include "channels/comm_ntrip_clt.h"
#include "channels/comm_ntrip_svr.h"
#include "channels/comm_rsa.h"
#include "channels/comm_serial.h"
#include "channels/comm_tcp_client.h"
#include "channels/comm_tcp_svr.h"
#include "channels/comm_wrappers.h"
#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/url_escape.h"

namespace channels {
namespace {

using foundation::Fail;
using runtime::CreateArgs;
using runtime::ObjectOwner;

// The one text argument of a creator; nullopt-like empty pointer when there is none.
const std::string* TextArg(CreateArgs args) {
  if (args.empty()) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch, and the match is exact: a
  // string_view or a char pointer in the argument ends in the throw below. The returned pointer
  // refers into args, so it is good only as long as the caller's arguments are.
  const auto* text = std::any_cast<std::string>(&args[0]);
  if (text == nullptr) throw std::invalid_argument("channel creator: the argument is not a text");
  return text;
}

foundation::Result<ObjectOwner> CreateTcpClientCommFromCmdLineFunc(CreateArgs args) {
  const auto* cmd = TextArg(args);
  if (cmd == nullptr) return Fail("至少要传入一个参数");
  if (cmd->empty()) return Fail("创建TcpClient失败: 命令参数为空");
  auto c = NewCommTcpClientFromCmd(*cmd);
  // Unlike the creators made by PlainCreator, this one reports a refused command with its own
  // error text.
  if (!c) return Fail(foundation::Sprintf("创建TcpClient失败: 命令参数(%s)非法", *cmd));
  return ObjectOwner(std::move(c));
}

// The common checks: no argument, empty text, then the constructor; a refused command is no
// object and no error.
template <class New>
runtime::t_createfun PlainCreator(New make) {
  return [make](CreateArgs args) -> foundation::Result<ObjectOwner> {
    const auto* cmd = TextArg(args);
    if (cmd == nullptr) return Fail("至少要传入一个参数");
    if (cmd->empty()) return Fail("命令参数非法");
    // A refused command leaves here as a successful result holding an empty owner, so code calling
    // the registry directly must test the object as well as the error.
    return ObjectOwner(make(*cmd));
  };
}

bool RegisterAll() {
  // A key already present is refused by the registry; nothing to do about it here.
  (void)runtime::RegisterCreate("tcp://", runtime::t_createfun(CreateTcpClientCommFromCmdLineFunc));
  (void)runtime::RegisterCreate("tcpsvr://", PlainCreator(NewCommTcpSvrFromCmd));
  (void)runtime::RegisterCreate("tcpsvr2://", PlainCreator(NewCommASyncTcpSvrFromCmd));
  (void)runtime::RegisterCreate("com://", PlainCreator(NewCommSerialFromCmd));
  (void)runtime::RegisterCreate("ntripclt://", PlainCreator(NewCommNtripClientFromCmd));
  (void)runtime::RegisterCreate("ntripcltex://", MakeCreateCommLineFunc(NewCommNtripClientExFromCmd));
  (void)runtime::RegisterCreate("ntripsvr://", PlainCreator(NewCommNtripSvrFromCmd));
  (void)runtime::RegisterCreate("ntrip2svr://", PlainCreator(NewCommNtripSvrV2FromCmd));
  (void)runtime::RegisterCreate("filew://", PlainCreator(NewCommFileWFromCmd));
  (void)runtime::RegisterCreate("filewEx://", PlainCreator(NewCommFileWFromCmdEx));
  (void)runtime::RegisterCreate("fileREW://", PlainCreator(NewCommFileREWFromCmd));
  (void)runtime::RegisterCreate("tasksender://", PlainCreator(NewCommTaskSenderFromCmd));
  (void)runtime::RegisterCreate("rsa-en-pub://", runtime::t_createfun(CreateCommRSAEncrptPublicFunc));
  (void)runtime::RegisterCreate("rsa-de-pri://", runtime::t_createfun(CreateCommRSADecrptPrivateFunc));
  (void)runtime::RegisterCreate("nmeagetter://", PlainCreator(NewCommNMEAGetterFromCmd));
  (void)runtime::RegisterCreate("multichannel://",
                                MakeCreateCommLineFunc([](std::string_view cmd) -> foundation::Result<runtime::Owner<I_Comm>> {
                                  auto r = NewCommMultiChannelFromCmdLine(cmd);
                                  if (!r) return std::unexpected(r.error());
                                  // Rebuilt by hand because the constructor type asks for an
                                  // Owner<I_Comm> inside the result.
                                  return runtime::Owner<I_Comm>(*r);
                                }));
  return true;
}

// Exists for its initialiser, which runs the registrations; the registry must therefore be usable
// during static initialisation, whose order across source files is not fixed.
[[maybe_unused]] const bool kRegistered = RegisterAll();

}  // namespace

runtime::t_createfun MakeCreateCommLineFunc(TCreateCommFromCmdLineFunc constructor) {
  return [constructor = std::move(constructor)](CreateArgs args) -> foundation::Result<ObjectOwner> {
    const auto* cmd = TextArg(args);
    if (cmd == nullptr) return Fail("至少要传入一个参数");
    if (cmd->empty()) return Fail("命令参数非法");
    auto r = constructor(*cmd);
    if (!r) return std::unexpected(r.error());
    return ObjectOwner(*r);
  };
}

foundation::Result<CommPtr> CreateCommFromCmdLine(std::string_view command) {
  auto pos = command.find("//");
  if (pos == std::string_view::npos) return Fail("非法的命令符");
  std::string key(command.substr(0, pos));
  key += "//";
  // Must hold a std::string, the one type TextArg accepts, and must outlive the CreateInstance
  // call that is given its address.
  std::any arg = std::string(command);
  // The registry calls the creator without holding its lock, so wrappers may create their
  // inner channels from inside their creator.
  auto obj = runtime::CreateInstance(key, CreateArgs(&arg, 1));
  if (!obj) return std::unexpected(obj.error());
  // Null in two cases: the creator returned no object, or the key belongs to an object that is not
  // a channel.
  auto comm = std::dynamic_pointer_cast<I_Comm>(*obj);
  if (!comm) return Fail(foundation::Sprintf("创建(%s)I_COMM失败", MaskConfiguredText(command)));
  return comm;
}

foundation::Result<CommPtr> CreateCommFromCmdLineAndConf(std::string_view command,
                                                         std::string_view conf) {
  // Without a configuration the command goes through unchanged, with no trailing "/" that a
  // constructor would have to parse.
  if (conf.empty()) return CreateCommFromCmdLine(command);
  std::string full(command);
  full += "/";
  full += foundation::EscapeExUrl(conf, 3);
  return CreateCommFromCmdLine(full);
}

}  // namespace channels
