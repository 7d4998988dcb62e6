#pragma once
// Channels from command strings through the creator registry: the scheme key is the text
// before the first "//" plus "//", and each key's creator checks its argument and parses the
// rest of the command.
#include <functional>
#include <string>
#include <string_view>

#include "channels/comm.h"
#include "foundation/error.h"
#include "foundation/secret_mask.h"

namespace channels {

// A channel constructor from the whole command text; a refused command gives no channel and
// possibly an error.
using TCreateCommFromCmdLineFunc =
    std::function<foundation::Result<runtime::Owner<I_Comm>>(std::string_view)>;

// The channel of the command, or an error. A creator that refuses the command without an
// error text still gives an error here ("创建(<command>)I_COMM失败"), so no caller mistakes a
// missing channel for success.
foundation::Result<CommPtr> CreateCommFromCmdLine(std::string_view command);
// As CreateCommFromCmdLine after appending "/" and the configuration URL-escaped (mode 3)
// when the configuration is not empty.
foundation::Result<CommPtr> CreateCommFromCmdLineAndConf(std::string_view command,
                                                         std::string_view conf);

// A registry creator that checks the one text argument ("至少要传入一个参数",
// "命令参数非法"; a non-text argument is a caller fault and throws) and then returns the
// constructor's result unchanged.
runtime::t_createfun MakeCreateCommLineFunc(TCreateCommFromCmdLineFunc constructor);

// The command with user credentials masked; the plug-in loader masks configurations with the
// same rule, so it lives below both.
using foundation::MaskConfiguredText;
using foundation::MaskSecretValue;

}  // namespace channels
