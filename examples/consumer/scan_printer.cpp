// Opens a Nerio2 lidar (or nerio2_sim) over TCP, turns its data stream on and prints a line per
// scan: packet id, number of points, angle range and the nearest distance.
//   scan_printer IP PORT [SCANS]      (default 5 scans; exit code 0 when all of them arrived)
#include <nerio2/nerio2_driver.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nerio2/platform/net.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: scan_printer IP PORT [SCANS]\n");
        return 2;
    }
    const std::string ip = argv[1];
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    const int wanted = argc > 3 ? std::atoi(argv[3]) : 5;
    if (!platform::net_startup()) {
        std::fprintf(stderr, "socket layer did not start\n");
        return 1;
    }
    int got = 0;
    {
        nerio2::nerio2_driver lidar;
        std::printf("driver library %s\n", nerio2::nerio2_library_version());
        if (!lidar.nerio2_open(ip, port, 3000)) {
            std::fprintf(stderr, "no lidar at %s:%u\n", ip.c_str(), port);
            platform::net_cleanup();
            return 1;
        }
        std::string sn;
        if (lidar.get_device_sn(sn)) std::printf("serial number %s\n", sn.c_str());
        if (!lidar.enable_data(true)) std::fprintf(stderr, "the lidar did not enable its data\n");
        nerio2::nerio_point_cloud_scan_t scan;
        while (got < wanted && lidar.recv_point_cloud(scan, 2000)) {
            uint16_t nearest = 0;
            for (const auto& p : scan.data)
                if (p.distance > 0 && (nearest == 0 || p.distance < nearest)) nearest = p.distance;
            std::printf("scan %u: %zu points, angles %u..%u, nearest %u mm\n", scan.packet_id,
                        scan.data.size(), scan.start_angle, scan.end_angle, nearest);
            ++got;
        }
        lidar.enable_data(false);
        lidar.nerio2_close();
    }
    platform::net_cleanup();
    std::printf("%d of %d scans\n", got, wanted);
    return got == wanted ? 0 : 1;
}
