// What each step of a job costs: the tool's own (text to value, building the key, the result line)
// beside the dependency's (reading hex, the transform), and a whole job beside the dependency's calls alone.
#include "rsahex.h"

#include <benchmark/benchmark.h>
#include <fstream>
#include <iostream>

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

    return juce::String (bytes.c_str());
}

juce::String privateKeyText (int64_t bits)
{
    std::ifstream file (std::string (RSAHEX_KEYS_DIR) + "/rsa" + std::to_string (bits) + ".private");
    std::string line;
    std::getline (file, line);
    return juce::String (line.c_str());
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
    auto hex = valueOfText (textOfLength (state.range (0))).toString (16);

    for (auto _ : state)
    {
        juce::BigInteger value;
        value.parseString (hex, 16);
        benchmark::DoNotOptimize (value);
    }

    state.SetComplexityN (state.range (0));
}

void writeResultLine (benchmark::State& state)
{
    auto value = valueOfText (textOfLength (state.range (0)));

    for (auto _ : state)
        printResult (value);

    state.SetComplexityN (state.range (0));
}

// The tool's own part of the result line: the digits to wide characters and into the stream.
void writeDigits (benchmark::State& state)
{
    auto digits = valueOfText (textOfLength (state.range (0))).toString (16);

    for (auto _ : state)
        pr (digits);

    state.SetComplexityN (state.range (0));
}

void buildKey (benchmark::State& state)
{
    auto keyText = privateKeyText (state.range (0));

    for (auto _ : state)
        benchmark::DoNotOptimize (makeKey (keyText));
}

void transform (benchmark::State& state)
{
    auto key = makeKey (privateKeyText (state.range (0)));
    auto value = valueOfText (textOfLength (state.range (1)));

    for (auto _ : state)
    {
        auto v = value;
        key.applyToValue (v);
        benchmark::DoNotOptimize (v);
    }
}

// A whole -e job with the private key, from the two argument Strings to the result line.
void wholeJob (benchmark::State& state)
{
    auto keyText = privateKeyText (state.range (0));
    auto text = textOfLength (state.range (1));

    for (auto _ : state)
        encodeText (text, makeKey (keyText));
}

// The same job's calls into the dependency alone: the key, the transform, the digits.
void dependencyCallsAlone (benchmark::State& state)
{
    auto keyText = privateKeyText (state.range (0));
    auto value = valueOfText (textOfLength (state.range (1)));

    for (auto _ : state)
    {
        juce::RSAKey key (keyText);
        auto v = value;
        key.applyToValue (v);
        benchmark::DoNotOptimize (v.toString (16));
    }
}
} // namespace

BENCHMARK (textToValue)->RangeMultiplier (4)->Range (16, 16384)->Complexity();
BENCHMARK (readHex)->RangeMultiplier (4)->Range (16, 16384)->Complexity();
BENCHMARK (writeResultLine)->RangeMultiplier (4)->Range (16, 16384)->Complexity();
BENCHMARK (writeDigits)->RangeMultiplier (4)->Range (16, 16384)->Complexity();
BENCHMARK (buildKey)->Arg (512)->Arg (1024)->Arg (2048)->Arg (3072)->Arg (4096);
BENCHMARK (transform)
    ->ArgsProduct ({ { 512, 1024, 2048, 3072, 4096 }, { 16, 256, 1024 } })
    ->Unit (benchmark::kMillisecond);
// The two differ by well under a percent, so they get enough time for the noise to settle.
BENCHMARK (wholeJob)
    ->ArgsProduct ({ { 2048 }, { 16, 255 } })
    ->Unit (benchmark::kMillisecond)
    ->MinTime (3)
    ->Repetitions (3);
BENCHMARK (dependencyCallsAlone)
    ->ArgsProduct ({ { 2048 }, { 16, 255 } })
    ->Unit (benchmark::kMillisecond)
    ->MinTime (3)
    ->Repetitions (3);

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
