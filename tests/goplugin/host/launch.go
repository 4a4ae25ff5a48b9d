// Package host starts a backend plugin the way OpenBao does: HashiCorp's
// go-plugin client over grpc-go, OpenBao's handshake (its magic cookie,
// protocol version 5, gRPC only), automatic mutual TLS, the multiplexing
// question, and one broker-served storage and system view per mount.
package host

import (
	"context"
	"crypto/tls"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"os/exec"
	"time"

	"github.com/hashicorp/go-hclog"
	plugin "github.com/hashicorp/go-plugin"
	"google.golang.org/grpc"
	"google.golang.org/protobuf/types/known/emptypb"

	"orvane/gen/multiplexing"
)

// OpenBao's handshake for backend plugins (the cookie keeps its VAULT_ name).
var Handshake = plugin.HandshakeConfig{
	ProtocolVersion:  5,
	MagicCookieKey:   "VAULT_BACKEND_PLUGIN",
	MagicCookieValue: "6669da05-b1c8-4f49-97d9-c8e5bed98e20",
}

// CallTimeout bounds every call the host makes, so that a plugin that hangs
// fails the step instead of the test run.
const CallTimeout = 10 * time.Second

// Process is one running plugin process and the host's connection to it.
type Process struct {
	client *plugin.Client
	config *plugin.ClientConfig
	conn   *grpc.ClientConn
	broker *plugin.GRPCBroker
	addr   net.Addr
}

// connection is what the dispensed "backend" plugin hands the host.
type connection struct {
	conn   *grpc.ClientConn
	broker *plugin.GRPCBroker
}

type backendPlugin struct{ plugin.NetRPCUnsupportedPlugin }

func (backendPlugin) GRPCServer(*plugin.GRPCBroker, *grpc.Server) error {
	return errors.New("the host only dials backends")
}

func (backendPlugin) GRPCClient(_ context.Context, b *plugin.GRPCBroker, c *grpc.ClientConn) (interface{}, error) {
	return &connection{conn: c, broker: b}, nil
}

// Launch starts the binary at path, connects to it and asks whether it
// serves several mounts from one process, as OpenBao does before every
// mount. The plugin's standard error is copied to stderr.
func Launch(path string, stderr io.Writer) (*Process, error) {
	config := &plugin.ClientConfig{
		HandshakeConfig:  Handshake,
		VersionedPlugins: map[int]plugin.PluginSet{5: {"backend": backendPlugin{}}},
		Cmd:              exec.Command(path),
		AllowedProtocols: []plugin.Protocol{plugin.ProtocolGRPC},
		AutoMTLS:         true,
		StartTimeout:     30 * time.Second,
		Stderr:           stderr,
		Logger: hclog.New(&hclog.LoggerOptions{
			Name: "host", Output: os.Stderr, Level: hclog.Warn,
		}),
	}
	client := plugin.NewClient(config)
	addr, err := client.Start()
	if err != nil {
		client.Kill()
		return nil, fmt.Errorf("start: %w", err)
	}
	rpc, err := client.Client()
	if err != nil {
		client.Kill()
		return nil, fmt.Errorf("connect: %w", err)
	}
	raw, err := rpc.Dispense("backend")
	if err != nil {
		client.Kill()
		return nil, fmt.Errorf("dispense: %w", err)
	}
	c := raw.(*connection)
	p := &Process{client: client, config: config, conn: c.conn, broker: c.broker, addr: addr}

	ctx, cancel := context.WithTimeout(context.Background(), CallTimeout)
	defer cancel()
	reply, err := multiplexing.NewPluginMultiplexingClient(p.conn).MultiplexingSupport(ctx, &multiplexing.MultiplexingSupportRequest{})
	if err != nil {
		p.Kill()
		return nil, fmt.Errorf("multiplexing support: %w", err)
	}
	if !reply.Supported {
		p.Kill()
		return nil, errors.New("multiplexing support: the plugin serves one mount per process")
	}
	return p, nil
}

// Conn is the host's gRPC connection to the plugin.
func (p *Process) Conn() *grpc.ClientConn { return p.conn }

// Addr is where the plugin listens.
func (p *Process) Addr() net.Addr { return p.addr }

// TLS is the host's side of the automatic mutual TLS: its own certificate,
// and the plugin's certificate as the only trusted root.
func (p *Process) TLS() *tls.Config { return p.config.TLSConfig.Clone() }

// Shutdown sends the controller's Shutdown, as OpenBao does after the last
// mount's Cleanup, and waits the 2 s OpenBao grants for the process to
// exit. Like OpenBao it ignores the reply (go-plugin's own server may stop
// before sending it) and judges by the exit.
func (p *Process) Shutdown() error {
	ctx, cancel := context.WithTimeout(context.Background(), CallTimeout)
	defer cancel()
	reply := p.conn.Invoke(ctx, "/plugin.GRPCController/Shutdown", &emptypb.Empty{}, &emptypb.Empty{})
	deadline := time.Now().Add(2 * time.Second)
	for !p.client.Exited() {
		if time.Now().After(deadline) {
			return fmt.Errorf("the plugin did not exit within 2s of Shutdown (reply: %v)", reply)
		}
		time.Sleep(10 * time.Millisecond)
	}
	p.client.Kill()
	return nil
}

// Kill ends the process however it stands.
func (p *Process) Kill() { p.client.Kill() }

// Pid is the plugin process's id.
func (p *Process) Pid() (int, error) {
	rc := p.client.ReattachConfig()
	if rc == nil {
		return 0, errors.New("the plugin process is not running")
	}
	return rc.Pid, nil
}
