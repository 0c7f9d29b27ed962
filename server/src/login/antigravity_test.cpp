#include "server/src/login/antigravity.h"

#include <gtest/gtest.h>

namespace vemor::login {
namespace {

TEST(LooksLikeInstallScript, OnlyShellScriptsRun) {
  struct Case {
    std::string content;
    bool runs;
  } cases[] = {
      {"#!/bin/sh\necho hi\n", true},
      {"#! /bin/bash -e\n", true},
      {"#!/usr/bin/env bash\n", true},
      {"#!/usr/bin/env python3\n", false},
      {"#!/usr/bin/perl\n", false},
      {"<!DOCTYPE html>\n<html>", false},
      {"", false},
      {std::string("#!/bin/sh\n\0\n", 12), false},
      {"#!/bin/sh\n" + std::string(1 << 20, '#'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_install_script(c.content), c.runs) << c.content.substr(0, 30);
}

}  // namespace
}  // namespace vemor::login
