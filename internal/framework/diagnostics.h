// Diagnostics: the ordered list of problems an operation reports.
//
// Every operation fills a Diagnostics in its response instead of throwing.
// Appending an entry equal to one already present (same severity, summary,
// detail and path) leaves the list unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk::framework {

enum class Severity { Error, Warning };

// One step of an attribute path: an attribute name, a string map key or a
// list index.
struct PathStep {
  enum class Kind { AttributeName, ElementKeyString, ElementKeyInt };
  Kind kind = Kind::AttributeName;
  std::string name;        // AttributeName and ElementKeyString
  std::int64_t index = 0;  // ElementKeyInt

  static PathStep attribute(std::string name);
  static PathStep key(std::string key);
  static PathStep element(std::int64_t index);
  bool operator==(const PathStep&) const = default;
};

struct AttributePath {
  std::vector<PathStep> steps;

  static AttributePath root(std::string attribute);
  // This path extended by one step.
  AttributePath withAttribute(std::string name) const;
  AttributePath withKey(std::string key) const;
  AttributePath withElement(std::int64_t index) const;
  // The framework's path text: `name`, `parent.child`, `list[0]`, `map["k"]`
  // (keys quoted as goQuote does).
  std::string text() const;
  bool operator==(const AttributePath&) const = default;
};

struct Diagnostic {
  Severity severity = Severity::Error;
  std::string summary;
  std::string detail;
  std::optional<AttributePath> path;
  bool operator==(const Diagnostic&) const = default;
};

class Diagnostics {
 public:
  void append(Diagnostic diagnostic);  // no-op when an equal entry exists
  void append(const Diagnostics& other);
  void addError(std::string summary, std::string detail);
  void addWarning(std::string summary, std::string detail);
  void addAttributeError(AttributePath path, std::string summary, std::string detail);
  void addAttributeWarning(AttributePath path, std::string summary, std::string detail);

  bool HasError() const;
  std::size_t errorCount() const;
  std::size_t warningCount() const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const Diagnostic& operator[](std::size_t i) const { return entries_[i]; }
  std::vector<Diagnostic>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Diagnostic>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Diagnostic> entries_;
};

// The error for a provider operation (such as "data source Read") that threw.
// The exception's text is left out: it may carry request data.
Diagnostic unexpectedProviderError(const std::string& operation);

}  // namespace zelk::framework
