// The words for people: statuses, health, LUN types and the error line of a failing HRESULT.
#pragma once

#include <vds/vds.h>

#include <string>

namespace vdsraid {

const char* StatusWord(int status);
const char* HealthWord(int health);
const char* LunTypeWord(int type);

// What a failing HRESULT means, in a few words.
std::string Meaning(HRESULT hr);
// "<command>: NAME (0xHEX): meaning." for a failing HRESULT.
std::string ErrorLine(const std::string& command, HRESULT hr);

}  // namespace vdsraid
