// What each step of a job costs in-process: reading the text or the hex, building the key, the
// transform, the result line; and the transform beside the dependency's own applyToValue.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "jobs.h"

#include <benchmark/benchmark.h>
#include <fstream>
#include <iostream>
#include <juce_cryptography/juce_cryptography.h>

using namespace rsahex;

namespace
{
// Result lines go nowhere, so that writing one costs only the conversion and the stream.
struct Discard : std::wstreambuf
{
    int_type overflow (int_type c) override
    {
        return c;
    }

    std::streamsize xsputn (const wchar_t*, std::streamsize n) override
    {
        return n;
    }
};

// Bytes 1 to 255, as an argument could carry them.
juce::String textOfLength (int64_t length)
{
    std::string bytes;

    for (int64_t i = 0; i < length; ++i)
        bytes += (char) (i * 37 % 255 + 1);

    return juce::String (juce::CharPointer_ASCII (bytes.c_str()));
}

juce::String keyText (const std::string& half, int64_t bits)
{
    std::ifstream file (std::string (RSAHEX_KEYS_DIR) + "/rsa" + std::to_string (bits) + "." + half);
    std::string line;
    std::getline (file, line);
    return juce::String (line.c_str());
}

juce::String hexOfLength (int64_t digits)
{
    return juce::String (hexDigitsOf (valueOfText (textOfLength (digits / 2)).get()));
}

void textToValue (benchmark::State& state)
{
    auto text = textOfLength (state.range (0));

    for (auto _ : state)
        benchmark::DoNotOptimize (valueOfText (text));

    state.SetComplexityN (state.range (0));
}

void readHex (benchmark::State& state)
{
    auto hex = hexOfLength (state.range (0));

    for (auto _ : state)
        benchmark::DoNotOptimize (valueOfHex (hex));

    state.SetComplexityN (state.range (0));
}

void writeResultLine (benchmark::State& state)
{
    auto value = valueOfHex (hexOfLength (state.range (0)));

    for (auto _ : state)
        printResult (value.get());

    state.SetComplexityN (state.range (0));
}

void buildKey (benchmark::State& state)
{
    auto text = keyText ("private", state.range (0));

    for (auto _ : state)
        benchmark::DoNotOptimize (makeKey (text));
}

// A private-key transform of texts from one block to the longest argument: near linear past a block.
void transform (benchmark::State& state)
{
    auto key = makeKey (keyText ("private", state.range (0)));
    auto value = valueOfText (textOfLength (state.range (1)));
    BigNumber copy (BN_new());

    for (auto _ : state)
    {
        BN_copy (copy.get(), value.get());
        applyKey (key, copy.get());
    }

    state.SetComplexityN (state.range (1));
}

// The public key on a hex text of many pieces, as -d runs it.
void publicTransform (benchmark::State& state)
{
    auto key = makeKey (keyText ("public", 2048));
    auto value = valueOfHex (hexOfLength (state.range (0)));
    BigNumber copy (BN_new());

    for (auto _ : state)
    {
        BN_copy (copy.get(), value.get());
        applyKey (key, copy.get());
    }

    state.SetComplexityN (state.range (0));
}

void dependencyTransform (benchmark::State& state)
{
    juce::RSAKey key (keyText ("private", state.range (0)));
    juce::BigInteger value;
    value.parseString (hexOfLength (state.range (1) * 2), 16);

    for (auto _ : state)
    {
        auto v = value;
        key.applyToValue (v);
        benchmark::DoNotOptimize (v);
    }
}
} // namespace

BENCHMARK (textToValue)->RangeMultiplier (8)->Range (16, 131071)->Complexity();
BENCHMARK (readHex)->RangeMultiplier (8)->Range (16, 131071)->Complexity();
BENCHMARK (writeResultLine)->RangeMultiplier (8)->Range (16, 131071)->Complexity();
BENCHMARK (buildKey)->Arg (512)->Arg (2048)->Arg (4096);
BENCHMARK (transform)
    ->ArgsProduct ({ { 2048 }, { 200, 1024, 8192, 65536, 131071 } })
    ->Unit (benchmark::kMillisecond)
    ->Complexity();
BENCHMARK (publicTransform)->RangeMultiplier (8)->Range (1024, 131070)->Unit (benchmark::kMillisecond)->Complexity();
BENCHMARK (dependencyTransform)->ArgsProduct ({ { 2048, 4096 }, { 200 } })->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    Discard discard;
    auto* standardOutput = std::wcout.rdbuf (&discard);

    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::wcout.rdbuf (standardOutput);
    return 0;
}
