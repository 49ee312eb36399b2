/*
 * Holds the body either as an owned string or as a borrowed view; a non-null borrowed_.data() says
 * which one counts, so each writer has to leave the two consistent.
 */
#include "http/response.hpp"

#include "http/request.hpp"

namespace evenko::http {

std::string_view Response::header(std::string_view name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string_view{} : std::string_view(it->value());
}

void Response::setHeader(std::string_view name, std::string_view value) {
  headers_.set(name, value);
}

void Response::addHeader(std::string_view name, std::string_view value) {
  headers_.insert(name, value);
}

void Response::write(std::string_view bytes) {
  // Borrowed bytes cannot be appended to, so they are copied into owned_ first.
  if (borrowed_.data()) {
    owned_.assign(borrowed_);
    borrowed_ = {};
  }
  owned_.append(bytes);
}

void Response::setBody(std::string body) {
  owned_ = std::move(body);
  borrowed_ = {};
}

void Response::setStaticBody(std::string_view body) {
  owned_.clear();
  // A view with null data would read as "nothing borrowed"; an empty literal keeps even an empty
  // static body marked as borrowed.
  borrowed_ = body.data() ? body : std::string_view("", 0);
}

}  // namespace evenko::http
