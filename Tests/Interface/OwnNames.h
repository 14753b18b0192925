// The check of OwnNames.cpp, for the suite to run.
#pragma once

// Null when a program that defines functions under the names the library uses
// inside itself gets its own functions, and the library its own; otherwise
// what went wrong. archivePath names an archive whose file "data\\own.txt"
// holds `expected`, compressed, enciphered and with a recorded CRC-32.
const char* CheckOwnNames(const char* archivePath, const char* expected);
