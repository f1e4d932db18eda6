// bench_scan_get PORT: the near-limit client the keywatch window is measured against. It lists
// every key of the redis-server on 127.0.0.1:PORT and reads each value: SCAN COUNT 1000, each
// page's values by pipelined GETs on the same connection, keeping nothing. It prints the keys
// and values it read and the listing's wall and CPU seconds:
//
//   keys 1000000 values 1000000 wall 1.234 cpu 0.321
#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

double seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool isPage(const redisReply* page) {
    return page && page->type == REDIS_REPLY_ARRAY && page->elements == 2 &&
           page->element[0]->type == REDIS_REPLY_STRING &&
           page->element[1]->type == REDIS_REPLY_ARRAY;
}

} // namespace

int main(int argc, char** argv) {
    const int port = argc == 2 ? std::atoi(argv[1]) : 0;
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: bench_scan_get PORT\n");
        return 2;
    }
    const double wallStart = seconds(CLOCK_MONOTONIC);
    const double cpuStart = seconds(CLOCK_PROCESS_CPUTIME_ID);
    redisContext* server = redisConnect("127.0.0.1", port);
    if (!server || server->err) {
        std::fprintf(stderr, "bench_scan_get: cannot connect to port %d\n", port);
        return 1;
    }
    long long keys = 0;
    long long values = 0;
    std::string cursor = "0";
    do {
        auto* page =
            static_cast<redisReply*>(redisCommand(server, "SCAN %s COUNT 1000", cursor.c_str()));
        if (!isPage(page)) {
            std::fprintf(stderr, "bench_scan_get: SCAN failed\n");
            return 1;
        }
        cursor.assign(page->element[0]->str, page->element[0]->len);
        const redisReply* names = page->element[1];
        for (size_t i = 0; i < names->elements; ++i)
            redisAppendCommand(server, "GET %b", names->element[i]->str, names->element[i]->len);
        const size_t sent = names->elements;
        keys += static_cast<long long>(sent);
        freeReplyObject(page);
        for (size_t i = 0; i < sent; ++i) {
            void* value = nullptr;
            if (redisGetReply(server, &value) != REDIS_OK) {
                std::fprintf(stderr, "bench_scan_get: GET failed\n");
                return 1;
            }
            values += static_cast<redisReply*>(value)->type == REDIS_REPLY_STRING;
            freeReplyObject(value);
        }
    } while (cursor != "0");
    redisFree(server);
    std::printf("keys %lld values %lld wall %.3f cpu %.3f\n", keys, values,
                seconds(CLOCK_MONOTONIC) - wallStart, seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart);
    return 0;
}
