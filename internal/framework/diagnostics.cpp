/*
 * Builds attribute paths, renders them as text and collects diagnostics without duplicates. A path
 * is a list of steps that is extended by copying. The add functions build a Diagnostic and hand it
 * to the single-entry `append`, the one place that grows the list, so the uniqueness rule holds
 * for them and for merged lists alike.
 */
#include "internal/framework/diagnostics.h"

#include <algorithm>
#include <utility>

#include "internal/base/go_quote.h"

namespace zelk::framework {

PathStep PathStep::attribute(std::string name) {
  PathStep step;
  step.kind = Kind::AttributeName;
  step.name = std::move(name);
  return step;
}

// Stores the key in `name`, as an attribute step does. `kind` alone tells them apart, so the paths
// `a.b` and `a["b"]` compare unequal.
PathStep PathStep::key(std::string key) {
  PathStep step;
  step.kind = Kind::ElementKeyString;
  step.name = std::move(key);
  return step;
}

PathStep PathStep::element(std::int64_t index) {
  PathStep step;
  step.kind = Kind::ElementKeyInt;
  step.index = index;
  return step;
}

AttributePath AttributePath::root(std::string attribute) {
  AttributePath path;
  path.steps.push_back(PathStep::attribute(std::move(attribute)));
  return path;
}

// Works on a copy, so one parent path can serve as the base for several children.
AttributePath AttributePath::withAttribute(std::string name) const {
  AttributePath path = *this;
  path.steps.push_back(PathStep::attribute(std::move(name)));
  return path;
}

AttributePath AttributePath::withKey(std::string key) const {
  AttributePath path = *this;
  path.steps.push_back(PathStep::key(std::move(key)));
  return path;
}

AttributePath AttributePath::withElement(std::int64_t index) const {
  AttributePath path = *this;
  path.steps.push_back(PathStep::element(index));
  return path;
}

std::string AttributePath::text() const {
  std::string out;
  for (const PathStep& step : steps) {
    switch (step.kind) {
      case PathStep::Kind::AttributeName:
        // No dot before the first step. Bracketed steps attach directly, so `list`, 12, `x` become
        // `list[12].x`.
        if (!out.empty()) out += '.';
        out += step.name;
        break;
      case PathStep::Kind::ElementKeyString:
        out += '[';
        // Quoting escapes quotes inside the key, so they can't be taken for its end.
        out += base::goQuote(step.name);
        out += ']';
        break;
      case PathStep::Kind::ElementKeyInt:
        out += '[';
        out += std::to_string(step.index);
        out += ']';
        break;
    }
  }
  return out;
}

void Diagnostics::append(Diagnostic diagnostic) {
  // Compares all four fields, the path included, so the same text at `x` and at `y` makes two
  // entries. The earlier entry keeps its position. The search is linear in the length of the list.
  if (std::find(entries_.begin(), entries_.end(), diagnostic) != entries_.end()) return;
  entries_.push_back(std::move(diagnostic));
}

void Diagnostics::append(const Diagnostics& other) {
  // Appending a list to itself finds every entry present, so the vector doesn't grow during the
  // loop.
  for (const Diagnostic& d : other) append(d);
}

void Diagnostics::addError(std::string summary, std::string detail) {
  append(Diagnostic{Severity::Error, std::move(summary), std::move(detail), std::nullopt});
}

void Diagnostics::addWarning(std::string summary, std::string detail) {
  append(Diagnostic{Severity::Warning, std::move(summary), std::move(detail), std::nullopt});
}

void Diagnostics::addAttributeError(AttributePath path, std::string summary, std::string detail) {
  append(Diagnostic{Severity::Error, std::move(summary), std::move(detail), std::move(path)});
}

void Diagnostics::addAttributeWarning(AttributePath path, std::string summary, std::string detail) {
  append(Diagnostic{Severity::Warning, std::move(summary), std::move(detail), std::move(path)});
}

bool Diagnostics::HasError() const { return errorCount() > 0; }

std::size_t Diagnostics::errorCount() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(),
                    [](const Diagnostic& d) { return d.severity == Severity::Error; }));
}

// Counts whatever is not an error, which is right as long as Severity has just two values.
std::size_t Diagnostics::warningCount() const { return entries_.size() - errorCount(); }

// Carries no path, since the failure belongs to the operation and not to one attribute.
Diagnostic unexpectedProviderError(const std::string& operation) {
  return Diagnostic{Severity::Error, "Unexpected Provider Error",
                    "The provider's " + operation +
                        " operation failed with an unexpected exception. This is always a "
                        "problem with the provider and should be reported to the provider "
                        "developer.",
                    std::nullopt};
}

}  // namespace zelk::framework
