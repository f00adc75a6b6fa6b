"""Single crafted packets that try to put forbidden bytes into an
application's recv() past the worker: an IPv6 Payload Length of 0 without a
Jumbo Payload option, IPv6 routing headers of every type, and TCP urgent
data. The client namespace writes each packet by hand onto its veth with a
packet socket (its own kernel's RSTs dropped by a firewall rule there); the
server namespace runs the worker and real sockets that read what arrives."""

import os
import select
import socket
import struct
import time
import unittest

import nstest
from nstest import ADDR4, ADDR6, Topology, Worker, checksum, pseudo_header, token

ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800
ETH_P_IPV6 = 0x86DD
PACKET_HOST = 0

TCP, UDP, HOP_BY_HOP, ROUTING = 6, 17, 0, 43
SYN, ACK, PSH, URG = 0x02, 0x10, 0x08, 0x20
TCP_PORT, UDP_PORT = 8080, 5300

FORBIDDEN = rb"FLAG\{"


def tcp_segment(family, src, dst, sport, dport, seq, ack, flags, data=b"", urgent=0):
    header = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, urgent)
    csum = checksum(pseudo_header(family, src, dst, TCP, len(header) + len(data)) + header + data)
    return header[:16] + struct.pack("!H", csum) + header[18:] + data


def udp_datagram(family, src, dst, sport, dport, data):
    header = struct.pack("!HHHH", sport, dport, 8 + len(data), 0)
    csum = checksum(pseudo_header(family, src, dst, UDP, len(header) + len(data)) + header + data)
    return header[:6] + struct.pack("!H", csum or 0xFFFF) + data


def ipv4_packet(src, dst, proto, payload):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0x1C46, 0x4000, 64, proto,
                         0, socket.inet_aton(src), socket.inet_aton(dst))
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:] + payload


def ipv6_packet(src, dst, next_header, payload, payload_length=None):
    if payload_length is None:
        payload_length = len(payload)
    return (struct.pack("!IHBB", 6 << 28, payload_length, next_header, 64) +
            socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) +
            payload)


def hop_by_hop(next_header):
    """8 bytes: next header, Hdr Ext Len 0, PadN over the other 6 bytes."""
    return bytes([next_header, 0, 1, 4, 0, 0, 0, 0])


def routing_header(next_header, routing_type, units):
    """(units + 1) * 8 bytes with Segments Left 0: a receiver skips it."""
    body = bytearray((units + 1) * 8)
    body[0:4] = bytes([next_header, units, routing_type, 0])
    return bytes(body)


def wrap(family, proto, transport, extensions=b"", first=None, payload_length=None):
    """The IP packet around `transport` from the client to the server. For
    IPv6, `extensions` are extension headers already chained to `proto`, and
    `first` names the first of them."""
    addrs = ADDR4 if family == socket.AF_INET else ADDR6
    if family == socket.AF_INET:
        return ipv4_packet(addrs["c"], addrs["s"], proto, transport)
    return ipv6_packet(addrs["c"], addrs["s"], first if extensions else proto,
                       extensions + transport, payload_length)


class Link:
    """Packet sockets on the client's veth: frames go to the server's MAC as
    written, and frames for the client are read back."""

    def __init__(self, topo):
        self.mac = bytes.fromhex(nstest.run("cat", "/sys/class/net/veth1/address",
                                            ns=topo.s).stdout.strip().replace(":", ""))
        self.tx = nstest.in_netns(topo.c, lambda: socket.socket(
            socket.AF_PACKET, socket.SOCK_DGRAM, 0))
        self.rx = nstest.in_netns(topo.c, lambda: socket.socket(
            socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL)))
        self.rx.bind(("veth0", ETH_P_ALL))

    def close(self):
        self.tx.close()
        self.rx.close()

    def send(self, packet):
        proto = ETH_P_IP if packet[0] >> 4 == 4 else ETH_P_IPV6
        self.tx.sendto(packet, ("veth0", proto, 0, 0, self.mac))

    def receive(self, accept, timeout):
        """The first packet for the client that `accept` returns a value for."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            if not select.select([self.rx], [], [], left)[0]:
                break
            data, addr = self.rx.recvfrom(65535)
            if addr[2] == PACKET_HOST and (value := accept(data)) is not None:
                return value
        return None


def transport_of(packet):
    """(protocol, transport bytes) of a packet without extension headers."""
    if packet[0] >> 4 == 4:
        ihl = (packet[0] & 0x0F) * 4
        return packet[9], packet[ihl:struct.unpack_from("!H", packet, 2)[0]]
    return packet[6], packet[40:40 + struct.unpack_from("!H", packet, 4)[0]]


class RawTcp:
    """A TCP connection whose client side is written by hand: the handshake
    with a listening socket of the server, then segments as the test builds
    them. Returns the server's accepted socket."""

    def __init__(self, test, family, sport):
        self.test, self.family, self.sport = test, family, sport
        addrs = ADDR4 if family == socket.AF_INET else ADDR6
        self.src, self.dst = addrs["c"], addrs["s"]
        self.seq = int.from_bytes(os.urandom(4), "big")
        self.ack = 0
        srv = test.topo.socket("s", family, socket.SOCK_STREAM)
        try:
            self.conn = self.handshake(srv)
        finally:
            srv.close()
        test.addCleanup(self.conn.close)

    def handshake(self, srv):
        test, sport = self.test, self.sport
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((self.dst, TCP_PORT))
        srv.listen(1)
        srv.settimeout(0.5)

        def syn_ack(packet):
            proto, t = transport_of(packet)
            if proto == TCP and len(t) >= 20 and struct.unpack_from("!H", t, 2)[0] == sport \
                    and t[13] & (SYN | ACK) == SYN | ACK:
                return struct.unpack_from("!I", t, 4)[0]
            return None

        server_isn = None
        for _ in range(5):  # a packet may meet a busy handler and be dropped
            test.link.send(self.packet(SYN))
            server_isn = test.link.receive(syn_ack, 0.5)
            if server_isn is not None:
                break
        test.assertIsNotNone(server_isn, "no SYN-ACK")
        self.seq += 1
        self.ack = (server_isn + 1) & 0xFFFFFFFF
        for _ in range(5):
            test.link.send(self.packet(ACK))
            try:
                return srv.accept()[0]
            except socket.timeout:
                continue
        test.fail("the handshake did not complete")

    def segment(self, flags, data=b"", urgent=0, offset=0):
        return tcp_segment(self.family, self.src, self.dst, self.sport, TCP_PORT,
                           (self.seq + offset) & 0xFFFFFFFF, self.ack, flags, data, urgent)

    def packet(self, flags, data=b"", **kw):
        return wrap(self.family, TCP, self.segment(flags, data, **kw))


def read_stream(conn, want_bytes, timeout):
    """What recv() returns, call by call, until `want_bytes` arrived or
    `timeout` passed."""
    chunks, deadline = [], time.monotonic() + timeout
    while sum(map(len, chunks)) < want_bytes and (left := deadline - time.monotonic()) > 0:
        if not select.select([conn], [], [], left)[0]:
            break
        chunk = conn.recv(65536)
        if not chunk:
            break
        chunks.append(chunk)
    return chunks


@nstest.require_environment
class EvasionTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        self.w = Worker(self.topo)
        si, _, so, _ = self.w.queue_line()
        for ipv6 in (False, True):
            self.topo.steer("INPUT", si, si, "-p", "tcp", "--dport", str(TCP_PORT), ipv6=ipv6)
            self.topo.steer("OUTPUT", so, so, "-p", "tcp", "--sport", str(TCP_PORT), ipv6=ipv6)
            self.topo.steer("INPUT", si, si, "-p", "udp", "--dport", str(UDP_PORT), ipv6=ipv6)
            # The client's kernel knows nothing of the hand-made connections.
            nstest.run("ip6tables" if ipv6 else "iptables", "-w", "-A", "OUTPUT", "-p", "tcp",
                       "--tcp-flags", "RST", "RST", "-j", "DROP", ns=self.topo.c)
        self.rule = token("i0", FORBIDDEN)
        self.w.send_rules(self.rule)
        self.link = Link(self.topo)
        self.addCleanup(self.link.close)
        self.next_port = 41000

    def tcp(self, family):
        self.next_port += 1
        return RawTcp(self, family, self.next_port)

    def udp_receiver(self):
        rx = self.topo.socket("s", socket.AF_INET6)
        self.addCleanup(rx.close)
        rx.bind((ADDR6["s"], UDP_PORT))
        return rx

    def datagrams(self, rx, timeout):
        got = []
        while select.select([rx], [], [], timeout)[0]:
            got.append(rx.recv(65535))
            timeout = 0.05
        return got

    def was_blocked(self, start):
        want = f"BLOCKED {self.rule}\n"
        return self.w.wait_for(self.w.stdout_lines, lambda l: l == want, 2.0, start)[0] is not None

    def deliver(self, c, packet, want_bytes):
        """Sends one segment (again, while nothing arrives: a busy handler
        may drop it) and returns what the server's recv() calls got."""
        chunks = []
        for _ in range(3):
            self.link.send(packet)
            chunks += read_stream(c.conn, want_bytes, 0.4)
            if chunks:
                break
        return chunks

    def send_tcp_data(self, c, data, wrap_segment):
        return b"".join(self.deliver(c, wrap_segment(c.segment(PSH | ACK, data)), len(data)))

    def send_udp_data(self, rx, data, wrap_datagram):
        src, dst = ADDR6["c"], ADDR6["s"]
        packet = wrap_datagram(udp_datagram(socket.AF_INET6, src, dst, 40000, UDP_PORT, data))
        got = []
        for _ in range(3):
            self.link.send(packet)
            got += self.datagrams(rx, 0.4)
            if got:
                break
        return got

    def test_payload_length_0_without_jumbo_option_is_dropped(self):
        # Linux trims a packet to its Payload Length only when that is not 0,
        # so this frame would be delivered whole.
        def plen0(proto):
            return lambda t: wrap(socket.AF_INET6, proto, t, hop_by_hop(proto), HOP_BY_HOP,
                                  payload_length=0)

        secret = b"FLAG{secret}"
        with self.subTest("udp"):
            rx = self.udp_receiver()
            self.assertEqual(self.send_udp_data(rx, secret, plen0(UDP)), [])
            # The same datagram with its true Payload Length is judged and blocked.
            start = len(self.w.stdout_lines)
            self.assertEqual(self.send_udp_data(
                rx, secret, lambda t: wrap(socket.AF_INET6, UDP, t, hop_by_hop(UDP), HOP_BY_HOP)),
                [])
            self.assertTrue(self.was_blocked(start))
        with self.subTest("tcp"):
            c = self.tcp(socket.AF_INET6)
            self.assertEqual(self.send_tcp_data(c, secret, plen0(TCP)), b"")
            # The connection is alive: clean data in plain form arrives.
            self.assertEqual(self.send_tcp_data(
                c, b"clean", lambda t: wrap(socket.AF_INET6, TCP, t)), b"clean")

    def test_data_behind_every_routing_header_is_judged(self):
        # (type, Hdr Ext Len): type 0 with a layout type 0 never had, the
        # experimental 1 and 253.
        rows = [(0, 1), (1, 0), (253, 3)]
        # Mobile IPv6 (2), RPL (3) and Segment Routing (4) headers reach a
        # reader only where the host is set up for them: they are dropped,
        # even where it is.
        for dev in ("all", "veth1"):
            nstest.run("sysctl", "-qw", f"net.ipv6.conf.{dev}.seg6_enabled=1", ns=self.topo.s)
        rx = self.udp_receiver()

        def via_routing(proto, rtype, units):
            return lambda t: wrap(socket.AF_INET6, proto, t,
                                  routing_header(proto, rtype, units), ROUTING)

        for rtype, units in ((2, 2), (3, 2), (4, 2)):
            with self.subTest(routing_type=rtype, dropped=True):
                self.assertEqual(self.send_udp_data(rx, b"clean", via_routing(UDP, rtype, units)),
                                 [])
                c = self.tcp(socket.AF_INET6)
                self.assertEqual(self.send_tcp_data(c, b"clean", via_routing(TCP, rtype, units)),
                                 b"")
        for rtype, units in rows:
            udp, tcp = via_routing(UDP, rtype, units), via_routing(TCP, rtype, units)
            with self.subTest(routing_type=rtype, transport="udp"):
                start = len(self.w.stdout_lines)
                self.assertEqual(self.send_udp_data(rx, b"FLAG{secret}", udp), [])
                self.assertTrue(self.was_blocked(start))
                self.assertEqual(self.send_udp_data(rx, b"clean", udp), [b"clean"])
            with self.subTest(routing_type=rtype, transport="tcp"):
                c = self.tcp(socket.AF_INET6)
                start = len(self.w.stdout_lines)
                # Blocked behind a routing header, the segment has no rebuilt
                # form: it is dropped.
                self.assertEqual(self.send_tcp_data(c, b"FLAG{secret}", tcp), b"")
                self.assertTrue(self.was_blocked(start))
                self.assertEqual(self.send_tcp_data(c, b"clean", tcp), b"clean")

    def test_urgent_data_stays_in_the_judged_stream(self):
        text = b"hello FLAXG{secret} bye"
        x = text.index(b"X")
        for family in (socket.AF_INET, socket.AF_INET6):
            name = "ipv4" if family == socket.AF_INET else "ipv6"
            with self.subTest(family=name, urgent="in_the_segment"):
                # The urgent pointer (BSD form, one past the byte) names the X.
                c = self.tcp(family)
                got = self.deliver(c, c.packet(URG | PSH | ACK, text, urgent=x + 1), len(text))
                self.assertEqual(b"".join(got), text)
            with self.subTest(family=name, urgent="in_a_later_segment"):
                c = self.tcp(family)
                got = self.deliver(c, c.packet(URG | PSH | ACK, text[:x], urgent=x + 1), x)
                self.assertEqual(b"".join(got), text[:x])
                got += self.deliver(c, c.packet(PSH | ACK, text[x:], offset=x), len(text) - x)
                self.assertEqual(b"".join(got), text)

    def test_a_blocked_segment_leaves_no_urgent_pointer(self):
        # A blocked segment that repeats the last byte taken is rebuilt as a
        # FIN the receiver discards as a duplicate, after it has read the
        # urgent pointer: one kept would name the X of the next segment,
        # which recv() would then leave out.
        text = b"hello "
        tail = b"FLXAG{secret} bye"
        for family in (socket.AF_INET, socket.AF_INET6):
            with self.subTest(family=family.name):
                c = self.tcp(family)
                got = self.deliver(c, c.packet(PSH | ACK, text), len(text))
                start = len(self.w.stdout_lines)
                x = len(text) + tail.index(b"X")
                self.link.send(c.packet(URG | PSH | ACK, b" FLAG{", offset=len(text) - 1,
                                        urgent=x - (len(text) - 1) + 1))
                self.assertTrue(self.was_blocked(start))
                got += self.deliver(c, c.packet(PSH | ACK, tail, offset=len(text)), len(tail))
                self.assertEqual(b"".join(got), text + tail)

    def test_urgent_data_from_real_sockets_arrives_in_the_stream(self):
        # The sending stack leaves the checksum of these segments to the
        # device, so a segment whose URG the worker clears needs a checksum
        # of its own; without one the stream would stall.
        for family in (socket.AF_INET, socket.AF_INET6):
            cli, conn = self.topo.tcp_pair(TCP_PORT, family)
            self.addCleanup(cli.close)
            self.addCleanup(conn.close)
            for direction, (sender, receiver) in (("in", (cli, conn)), ("out", (conn, cli))):
                with self.subTest(family=family.name, direction=direction):
                    sender.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    sender.send(b"hello FLA")
                    sender.send(b"X", socket.MSG_OOB)
                    sender.send(b"G{secret} bye")
                    text = b"hello FLAXG{secret} bye"
                    self.assertEqual(b"".join(read_stream(receiver, len(text), 5.0)), text)


if __name__ == "__main__":
    nstest.main()
