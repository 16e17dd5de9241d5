// Type-erased data a provider's Configure hands to its data sources.
#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace zelk::framework {

class ProviderData {
 public:
  ProviderData() = default;  // nothing

  // `typeName` names the held type in messages, e.g. "*zelkClient".
  template <class T>
  static ProviderData of(std::shared_ptr<const T> data, std::string typeName) {
    ProviderData d;
    d.data_ = std::move(data);
    d.type_ = std::type_index(typeid(T));
    d.typeName_ = std::move(typeName);
    return d;
  }

  bool empty() const { return data_ == nullptr; }
  // The held data when it is a T, else nullptr.
  template <class T>
  std::shared_ptr<const T> as() const {
    if (data_ == nullptr || type_ != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<const T>(data_);
  }
  const std::string& typeName() const { return typeName_; }

 private:
  std::shared_ptr<const void> data_;
  std::type_index type_ = std::type_index(typeid(void));
  std::string typeName_;
};

}  // namespace zelk::framework
