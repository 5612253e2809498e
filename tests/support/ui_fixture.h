// Shared by the console unit tests: a clean server table, counters and
// windows, and a slot filler. No terminal is involved: the windows' state
// works the same whether or not the console draws it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "service/service.h"
#include "service/service_testing.h"
#include "ui/console.h"
#include "list/list_testing.h"

constexpr uint32_t LOOPBACK_IP = 0x7F000001;  // the only address /etc/hosts names

inline void fillSlot(int slot, const char* name, uint16_t port, uint8_t players,
                     uint8_t maxPlayers, uint8_t flags, const char* version,
                     uint32_t ip = LOOPBACK_IP) {
    markSlotUsed(slot);
    memset(writableServerTable.name[slot], 0, SERVER_NAME_FIELD);
    memcpy(writableServerTable.name[slot], name, strlen(name));
    setServerKey(slot, ip, port);
    writableServerTable.players[slot] = players;
    writableServerTable.maxPlayers[slot] = maxPlayers;
    writableServerTable.flags[slot] = flags;
    memset(writableServerTable.version[slot], 0, 4);
    memcpy(writableServerTable.version[slot], version, strnlen(version, 4));
}

class ConsoleState : public ::testing::Test {
protected:
    // The host name cells are looked up by the network layer's resolver.
    void SetUp() override {
        netInit();
        reset();
    }
    void TearDown() override {
        reset();
        stopLookups();
        netShutdown();
        setClockSource(nullptr);
    }
    static void reset() {
        closeServerList();
        closeHostNameDialog();
        if (questionOpen()) runAction(ACT_ANSWER_NO, 0);
        statusWindowVisible = false;
        resetServiceState();
        subscribeEntryEvents(uiOnEntryEvent);
        uiRequests = UI_REQUESTS{};
    }
    static std::string cell(int slot, int column) {
        const char* text = serverListCell(slot, column);
        return text ? text : "<no row>";
    }
    static std::string rowSlots() {
        std::string slots;
        for (int index = 0; index < serverListRowCount(); index++) {
            if (index) slots += ',';
            slots += std::to_string(serverListRowSlot(index));
        }
        return slots;
    }
};
