// The database name of an item record: an 8-byte handle on a shared,
// immutable, interned text. Most records leave the name empty, and the rest
// share a handful of names per site, so each distinct name is kept once and
// counted; the last handle to let go of a name frees it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace tallro {

class DatabaseName {
 public:
  DatabaseName() = default;
  DatabaseName(std::string_view text) : name_(intern(text)) {}  // NOLINT: reads like a string
  DatabaseName(const std::string& text) : DatabaseName(std::string_view(text)) {}  // NOLINT
  DatabaseName(const char* text)  // NOLINT
      : DatabaseName(text == nullptr ? std::string_view() : std::string_view(text)) {}
  DatabaseName(const DatabaseName& other) noexcept : name_(other.name_) { hold(name_); }
  DatabaseName(DatabaseName&& other) noexcept : name_(other.name_) { other.name_ = nullptr; }
  DatabaseName& operator=(const DatabaseName& other) noexcept {
    hold(other.name_);
    letGo(name_);
    name_ = other.name_;
    return *this;
  }
  DatabaseName& operator=(DatabaseName&& other) noexcept {
    if (this != &other) {
      letGo(name_);
      name_ = other.name_;
      other.name_ = nullptr;
    }
    return *this;
  }
  DatabaseName& operator=(std::string_view text) { return *this = DatabaseName(text); }
  DatabaseName& operator=(const std::string& text) { return *this = DatabaseName(text); }
  DatabaseName& operator=(const char* text) { return *this = DatabaseName(text); }
  ~DatabaseName() { letGo(name_); }

  bool empty() const { return name_ == nullptr; }
  std::size_t size() const { return str().size(); }
  const std::string& str() const { return name_ == nullptr ? none() : name_->text; }
  const char* c_str() const { return str().c_str(); }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT
  int compare(const DatabaseName& other) const { return str().compare(other.str()); }
  void clear() { *this = DatabaseName(); }

  // One shared text per name, so equal names are the same handle.
  friend bool operator==(const DatabaseName& a, const DatabaseName& b) {
    return a.name_ == b.name_;
  }
  friend bool operator==(const DatabaseName& a, std::string_view b) {
    return std::string_view(a.str()) == b;
  }
  friend bool operator==(const DatabaseName& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const DatabaseName& a, const char* b) {
    return b != nullptr && a.str() == b;
  }

  friend std::ostream& operator<<(std::ostream& out, const DatabaseName& name) {
    return out << name.str();
  }

  // Distinct names held at the moment; for tests.
  static std::size_t heldNames();

 private:
  struct Shared {
    std::atomic<std::uint32_t> holders;
    const std::string text;
  };
  static const Shared* intern(std::string_view text);
  static void hold(const Shared* name) {
    if (name != nullptr) const_cast<Shared*>(name)->holders.fetch_add(1, std::memory_order_relaxed);
  }
  static void letGo(const Shared* name) {
    if (name != nullptr) release(name);
  }
  static void release(const Shared* name);
  static const std::string& none();

  const Shared* name_ = nullptr;
};

}  // namespace tallro
