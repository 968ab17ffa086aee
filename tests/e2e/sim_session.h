// End-to-end helpers: a CanWorker with spies on every signal, and request helpers that wait
// for the answer the way the window would.
#pragma once

#include <QSignalSpy>
#include <QtTest>

#include "can/can_worker.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"

struct WorkerSession {
    CanWorker& worker;
    QSignalSpy pdo{&worker, &CanWorker::pdo_received};
    QSignalSpy params{&worker, &CanWorker::param_received};
    QSignalSpy commands{&worker, &CanWorker::command_received};
    QSignalSpy devices{&worker, &CanWorker::device_discovered};
    QSignalSpy nodes{&worker, &CanWorker::node_id_changed};
    QSignalSpy errors{&worker, &CanWorker::error_occurred};

    explicit WorkerSession(CanWorker& w) : worker(w) {}

    void send(int function, const Bytes& payload = {}, std::optional<int> node = std::nullopt) {
        worker.send_msg(commander_id(function, node.value_or(worker.node_id())),
                        pack_commander(payload));
    }
    // The result of the next command reply of `function`, or -1 when none came within 2 s.
    int command_result(int function) {
        for (int waited = 0; waited < 2000; waited += 10) {
            for (qsizetype i = 0; i < commands.count(); ++i)
                if (commands.at(i).at(0).toInt() == function)
                    return commands.takeAt(i).at(1).toInt();
            QTest::qWait(10);
        }
        return -1;
    }
    std::optional<StatusRecord> status(int wait_ms = 2000) {
        pdo.clear();
        send(CAN_FUNC_STATUS);
        if (!pdo.count() && !pdo.wait(wait_ms)) return std::nullopt;
        return pdo.takeFirst().at(0).value<StatusRecord>();
    }
    std::optional<ParamReply> read(int number) {
        params.clear();
        send(CAN_FUNC_READ_PARAM, param_read_payload(number));
        if (!params.count() && !params.wait(2000)) return std::nullopt;
        const auto args = params.takeFirst();
        return ParamReply{args.at(0).toInt(), args.at(1).toDouble(), args.at(2).toInt()};
    }
    QList<DeviceInfo> enumerate() {
        devices.clear();
        send(CAN_FUNC_ENUMERATE, {}, CAN_NODE_BROADCAST);
        QTest::qWait(300);  // every drive on the bus answers; there is no count to wait for
        QList<DeviceInfo> out;
        for (const auto& args : devices) out << args.at(0).value<DeviceInfo>();
        return out;
    }
};
