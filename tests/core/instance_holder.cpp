// Test helper: takes the single-instance lock of the name in argv[1] as a program's start would.
// It says "ready", waits for a line on standard input, takes the lock and says "holder" or
// "running". A holder keeps the lock until its standard input closes.
#include "program_launch_checker.h"

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    std::string line;
    std::cout << "ready" << std::endl;
    if (!std::getline(std::cin, line))
        return 3;
    const bool running = ProgramLaunchChecker::attach(QString::fromLocal8Bit(argv[1]));
    std::cout << (running ? "running" : "holder") << std::endl;
    if (!running) {
        while (std::getline(std::cin, line)) {
        }
    }
    return 0;
}
