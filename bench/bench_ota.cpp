// Firmware upload and parameter reads against the simulated drive: a full upload with bus and
// flash time modelled at 1M/1M (compared with the floor the simulator computes), and the host's
// own cost per acknowledged chunk and per parameter read with timing off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "common/clock.h"
#include "ota/ota_client.h"
#include "ota/param_client.h"
#include "sim/sim_network.h"

namespace {

Bytes test_image() {
    std::mt19937 random(3);
    Bytes image(OtaClient::APP_END - OtaClient::APP_BASE);
    for (auto& b : image) b = uint8_t(random());
    return image;
}

std::shared_ptr<SimNetwork> bootloader_network(bool timing) {
    auto network = std::make_shared<SimNetwork>();
    SimDriveConfig drive;
    drive.in_bootloader = true;
    network->add_drive(drive);
    network->set_timing({timing});
    return network;
}

void percentiles(benchmark::State& state, std::vector<double> samples_us) {
    std::sort(samples_us.begin(), samples_us.end());
    state.counters["median_us"] = samples_us[samples_us.size() / 2];
    state.counters["p99_us"] = samples_us[samples_us.size() * 99 / 100];
}

void full_upload_with_timing(benchmark::State& state) {
    const Bytes image = test_image();
    for (auto _ : state) {
        auto network = bootloader_network(true);
        OtaClient client(std::make_shared<SimBus>(network, 1000000), 1);
        const double start = monotonic_seconds();
        client.probe();
        client.erase(52);
        client.set_manifest(image);
        client.write(image);
        // Up to here every exchange is bus and flash time; verify_and_go then pauses on purpose
        // before it looks for the started application.
        const double upload = monotonic_seconds() - start;
        const double floor = network->modelled_seconds();
        client.verify_and_go();
        state.SetIterationTime(monotonic_seconds() - start);
        state.counters["floor_s"] = floor;
        state.counters["upload_s"] = upload;
        state.counters["ratio"] = upload / floor;
    }
}

void host_cost_per_chunk(benchmark::State& state) {
    const Bytes image = test_image();
    std::vector<double> samples;
    for (auto _ : state) {
        auto network = bootloader_network(false);
        OtaClient client(std::make_shared<SimBus>(network, 1000000), 1);
        client.probe();
        client.erase(52);
        client.set_manifest(image);
        double last = monotonic_seconds();
        client.write(image, [&](int, int) {
            const double now = monotonic_seconds();
            samples.push_back((now - last) * 1e6);
            last = now;
        });
    }
    percentiles(state, samples);
}

void host_cost_per_parameter_read(benchmark::State& state) {
    auto network = std::make_shared<SimNetwork>();
    network->add_drive(SimDriveConfig{});
    ParamClient client(std::make_shared<SimBus>(network, 1000000), 1);
    std::vector<double> samples;
    for (auto _ : state) {
        const double start = monotonic_seconds();
        benchmark::DoNotOptimize(client.read_param(262));
        samples.push_back((monotonic_seconds() - start) * 1e6);
    }
    percentiles(state, samples);
}

}  // namespace

BENCHMARK(full_upload_with_timing)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(host_cost_per_chunk)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(host_cost_per_parameter_read)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
