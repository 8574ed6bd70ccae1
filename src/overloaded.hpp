#pragma once
// A visitor for std::visit made of one lambda per alternative.

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
