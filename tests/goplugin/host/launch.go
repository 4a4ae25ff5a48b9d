// Package host starts a backend plugin the way OpenBao does: through the
// plugin runner of OpenBao's SDK (its environment, the binary's SHA-256
// checked, automatic mutual TLS, gRPC only) on HashiCorp's go-plugin, the
// backend handshake, the multiplexing question, and one broker-served
// storage and system view per mount.
package host

import (
	"context"
	"crypto/sha256"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"time"

	"github.com/hashicorp/go-hclog"
	plugin "github.com/hashicorp/go-plugin"
	"github.com/openbao/openbao/sdk/v2/helper/pluginutil"
	"github.com/openbao/openbao/sdk/v2/helper/wrapping"
	backendplugin "github.com/openbao/openbao/sdk/v2/plugin"
	"google.golang.org/grpc"
	"google.golang.org/protobuf/types/known/emptypb"
)

// CallTimeout bounds every call the host makes, so that a plugin that hangs
// fails the step instead of the test run.
const CallTimeout = 10 * time.Second

// Process is one running plugin process and the host's connection to it.
type Process struct {
	client *plugin.Client
	conn   *grpc.ClientConn
	broker *plugin.GRPCBroker
	addr   net.Addr
}

// connection is what the dispensed "backend" plugin hands the host: the
// raw connection, so that the host sees every reply as the plugin sent it.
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

// runner is the little of OpenBao's system view that its plugin runner
// asks for when it starts a process with automatic mutual TLS.
type runner struct{}

func (runner) NewPluginClient(context.Context, pluginutil.PluginClientConfig) (pluginutil.PluginClient, error) {
	return nil, errors.New("the host starts plugins itself")
}

func (runner) ResponseWrapData(context.Context, map[string]any, time.Duration, bool) (*wrapping.ResponseWrapInfo, error) {
	return nil, errors.New("response wrapping is only for plugins without automatic mutual TLS")
}

func (runner) MlockEnabled() bool { return false }

// VaultVersion is what the plugin reads from BAO_VERSION.
func (runner) VaultVersion(context.Context) (string, error) { return "2.7.1", nil }

// Launch starts the binary at path as OpenBao's plugin catalog does,
// connects to it and asks whether it serves several mounts from one
// process, as OpenBao does before every mount. The plugin's standard error
// reaches log through go-plugin's logger, as it reaches OpenBao's log.
func Launch(path string, log io.Writer) (*Process, error) {
	binary, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	sum := sha256.Sum256(binary)
	catalogEntry := &pluginutil.PluginRunner{Name: "test", Command: path, Sha256: sum[:]}
	ctx, cancel := context.WithTimeout(context.Background(), CallTimeout)
	defer cancel()
	client, err := catalogEntry.RunConfig(ctx,
		pluginutil.PluginSets(map[int]plugin.PluginSet{5: {"backend": backendPlugin{}}}),
		pluginutil.HandshakeConfig(backendplugin.HandshakeConfig),
		pluginutil.Logger(hclog.New(&hclog.LoggerOptions{Name: "host", Output: log, Level: hclog.Debug})),
		pluginutil.MetadataMode(false),
		pluginutil.MLock(false),
		pluginutil.AutoMTLS(true),
		pluginutil.Runner(runner{}),
	)
	if err != nil {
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
	p := &Process{client: client, conn: c.conn, broker: c.broker}
	if rc := client.ReattachConfig(); rc != nil {
		p.addr = rc.Addr
	}

	supported, err := pluginutil.MultiplexingSupported(ctx, p.conn, catalogEntry.Name)
	if err != nil {
		p.Kill()
		return nil, fmt.Errorf("multiplexing support: %w", err)
	}
	if !supported {
		p.Kill()
		return nil, errors.New("multiplexing support: the plugin serves one mount per process")
	}
	return p, nil
}

// Conn is the host's gRPC connection to the plugin.
func (p *Process) Conn() *grpc.ClientConn { return p.conn }

// Addr is where the plugin listens.
func (p *Process) Addr() net.Addr { return p.addr }

// Shutdown sends the controller's Shutdown, as go-plugin's Kill does after
// OpenBao's last mount's Cleanup, and waits the 2 s it grants for the
// process to exit. Like go-plugin it ignores the reply (go-plugin's own
// server may stop before sending it) and judges by the exit.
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
