#pragma once
// Command-line option parser: "-name value", "-name=value" and "--name=value", stopping at
// the first argument that is not an option, with an option list for usage texts. Beside
// returning the error, ending the process or raising a Fault, a set can be quiet: bad or
// undefined options are passed over silently, so several sets can each pick their own
// options out of one command line. A FlagSet is used from one thread at a time.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace foundation {

// An option's value. IsBoolFlag() true makes an option that needs no value on the line.
class Value {
 public:
  virtual ~Value() = default;
  [[nodiscard]] virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual bool IsBoolFlag() const { return false; }
  // Type name shown in the option list ("" for booleans, "string", "int", "value"...).
  virtual std::string_view TypeName() const { return "value"; }
  // String() of a fresh zero value of this kind; a default equal to it is not shown.
  virtual std::string ZeroText() const { return ""; }
  // Text kinds show their default quoted.
  virtual bool IsText() const { return false; }
};

// The text kind: Set stores the text and never fails.
class StringValue : public Value {
 public:
  explicit StringValue(std::string def = {}) : v_(std::move(def)) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return v_; }
  std::string_view TypeName() const override { return "string"; }
  bool IsText() const override { return true; }
  const std::string& Get() const { return v_; }

 private:
  std::string v_;
};

// A boolean option: "1", "t", "T", "TRUE", "true", "True" and the false forms.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool def = false) : v_(def) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return v_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  std::string ZeroText() const override { return "false"; }
  bool Get() const { return v_; }

 private:
  bool v_;
};

// A signed whole-number option (decimal, 0x hex, 0 octal, 0b binary).
class IntValue : public Value {
 public:
  explicit IntValue(std::int64_t def = 0) : v_(def) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(v_); }
  std::string_view TypeName() const override { return "int"; }
  std::string ZeroText() const override { return "0"; }
  std::int64_t Get() const { return v_; }

 private:
  std::int64_t v_;
};

// One defined option. DefValue is Value->String() at the moment of definition.
struct Flag {
  std::string Name;
  std::string Usage;
  std::shared_ptr<foundation::Value> Value;
  std::string DefValue;
};

enum class ErrorHandling {
  kContinueOnError = 0,  // print the error and the usage, return the error
  kExitOnError = 1,      // print, then exit 0 for a help request, 2 otherwise
  kPanicOnError = 2,     // print, then throw Fault with the error text
  kQuietOnError = 3,     // print nothing, pass over the argument, go on
};

// The error text of a help request ("-h" or "-help" when not defined).
inline constexpr std::string_view kErrHelp = "flag: help requested";

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);

  // Prints the usage; unset means defaultUsage ("Usage of <name>:" and the option list).
  std::function<void()> Usage;

  // Defines an option. A name defined twice prints "<set> flag redefined: <name>" to the
  // output and throws Fault with that text.
  void Var(std::shared_ptr<Value> value, std::string name, std::string usage);
  // Conveniences that define and return the value.
  std::shared_ptr<StringValue> String(std::string name, std::string def, std::string usage);
  std::shared_ptr<BoolValue> Bool(std::string name, bool def, std::string usage);
  std::shared_ptr<IntValue> Int(std::string name, std::int64_t def, std::string usage);

  // Parses options from the front of args (without the program name). The error mode
  // decides what an error does; in the quiet mode the result is always success.
  [[nodiscard]] Status Parse(std::vector<std::string> args);
  bool Parsed() const { return parsed_; }
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return args_; }
  const Flag* Lookup(std::string_view name) const;
  // Options met during parsing, and all defined ones, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Where messages and the usage go; null means standard error.
  void SetOutput(std::ostream* out) { output_ = out; }
  std::ostream& Output() const;
  const std::string& Name() const { return name_; }
  ErrorHandling GetErrorHandling() const { return handling_; }

  void PrintDefaults() const;
  void DefaultUsage() const;

 private:
  // One step: {parsed an option, error}; {false, no error} is the end of the options.
  std::pair<bool, Status> ParseOne();
  Status Failf(std::string text);
  void CallUsage() const;

  std::string name_;
  ErrorHandling handling_;
  bool parsed_ = false;
  std::map<std::string, Flag, std::less<>> actual_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::vector<std::string> args_;
  std::ostream* output_ = nullptr;
};

// Type name and usage text for the option list: a word between back quotes in the usage
// names the type (the quotes are dropped), else the value's kind does.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

// The process-wide default set, named by the first process argument, in the exit mode.
// Its usage prints "Usage of <program>:" and its option list.
FlagSet& CommandLine();

}  // namespace foundation
