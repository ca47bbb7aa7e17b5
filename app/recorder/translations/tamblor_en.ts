<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>TfrmScreenWaveCapture</name>
    <message>
        <source>RGB 原色</source>
        <translation>RGB</translation>
    </message>
    <message>
        <source>麦克风</source>
        <translation>Microphone</translation>
    </message>
    <message>
        <source>系统声音</source>
        <translation>System sound</translation>
    </message>
    <message>
        <source>麦克风+系统</source>
        <translation>Mic + system</translation>
    </message>
    <message>
        <source>录制的声音：麦克风、电脑播放的声音，或两者混合</source>
        <translation>Sound recorded: the microphone, what the computer plays, or both mixed</translation>
    </message>
    <message>
        <source>声音：无</source>
        <translation>Sound: none</translation>
    </message>
    <message>
        <source>声音：%1 dB</source>
        <translation>Sound: %1 dB</translation>
    </message>
    <message>
        <source>兼容 4:2:0</source>
        <translation>Compatible 4:2:0</translation>
    </message>
    <message>
        <source>视频格式：RGB 画质最好；兼容格式在手机和其他系统的播放器上也能播放</source>
        <translation>Video format: RGB keeps every colour; compatible plays on phones and other systems' players too</translation>
    </message>
    <message>
        <source>Tamblor:一键点击全屏录制或区域录制开始录屏吧!</source>
        <translation>Tamblor: one click records the full screen or an area!</translation>
    </message>
    <message>
        <source>最小化到托盘</source>
        <translation>Hide in the tray</translation>
    </message>
    <message>
        <source>全屏录制</source>
        <translation>Full screen</translation>
    </message>
    <message>
        <source>区域录制</source>
        <translation>Area</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>暂停</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>复位</source>
        <translation>Resume</translation>
    </message>
    <message>
        <source>设置输出路径，录制好的视频保存目录</source>
        <translation>Choose the output folder, where recordings are saved</translation>
    </message>
    <message>
        <source>文件输出路径</source>
        <translation>Output folder</translation>
    </message>
    <message>
        <source>Tamblor给我出来!</source>
        <translation>Show Tamblor</translation>
    </message>
    <message>
        <source>显示日志</source>
        <translation>Show log</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>Tamblor 日志</source>
        <translation>Tamblor log</translation>
    </message>
    <message>
        <source>日志级别:</source>
        <translation>Log level:</translation>
    </message>
    <message>
        <source>录制失败</source>
        <translation>Recording failed</translation>
    </message>
    <message>
        <source>Tamblor — 本地屏幕录像机，无需联网

</source>
        <translation>Tamblor — a local screen recorder, no network needed

</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Tamblor</translation>
    </message>
    <message>
        <source>是否录制第二个屏幕</source>
        <translation>Record the second screen?</translation>
    </message>
    <message>
        <source>选择路径</source>
        <translation>Choose a folder</translation>
    </message>
    <message>
        <source>另一个程序占用了 %1：请改用窗口中的按钮。</source>
        <translation>Another program holds %1: use the window&apos;s buttons instead.</translation>
    </message>
    <message>
        <source>、</source>
        <translation>, </translation>
    </message>
    <message>
        <source>这个桌面不提供全局快捷键：Ctrl+F12、Ctrl+F11、Ctrl+F10 和 Ctrl+F9 只在 Tamblor 窗口有焦点时有效。</source>
        <translation>This desktop gives no global hotkeys: Ctrl+F12, Ctrl+F11, Ctrl+F10 and Ctrl+F9 work only while the Tamblor window has the focus.</translation>
    </message>
    <message>
        <source>录制全屏</source>
        <translation>Record the whole screen</translation>
    </message>
    <message>
        <source>停止录制</source>
        <translation>Stop recording</translation>
    </message>
    <message>
        <source>暂停录制</source>
        <translation>Pause recording</translation>
    </message>
    <message>
        <source>继续录制</source>
        <translation>Resume recording</translation>
    </message>
    <message>
        <source>桌面结束了全局快捷键：Ctrl+F12、Ctrl+F11、Ctrl+F10 和 Ctrl+F9 只在 Tamblor 窗口有焦点时有效。</source>
        <translation>The desktop ended the global hotkeys: Ctrl+F12, Ctrl+F11, Ctrl+F10 and Ctrl+F9 work only while the Tamblor window has the focus.</translation>
    </message>
    <message>
        <source>全局快捷键不可用：%1</source>
        <translation>No global hotkeys: %1</translation>
    </message>
    <message>
        <source>屏幕共享已结束（%1）；录到这一刻的文件可以播放。</source>
        <translation>The screen sharing ended (%1); the file recorded up to that moment plays.</translation>
    </message>
    <message>
        <source>桌面没有共享屏幕（%1），没有录制，也没有生成文件。</source>
        <translation>The desktop did not share the screen (%1): nothing was recorded and no file was written.</translation>
    </message>
</context>
<context>
    <name>TLocalPanel</name>
    <message>
        <source>就绪</source>
        <translation>Ready</translation>
    </message>
    <message>
        <source>Ctrl+F12 全屏录制，Ctrl+F11 停止。视频保存到 </source>
        <translation>Ctrl+F12 records the full screen, Ctrl+F11 stops. Recordings go to </translation>
    </message>
    <message>
        <source>❚❚ 已暂停  </source>
        <translation>❚❚ Paused  </translation>
    </message>
    <message>
        <source>● 正在录制  </source>
        <translation>● Recording  </translation>
    </message>
    <message>
        <source>录制出错</source>
        <translation>Recording failed</translation>
    </message>
    <message>
        <source>文件不存在</source>
        <translation>file missing</translation>
    </message>
    <message>
        <source>正在完成…</source>
        <translation>Finishing…</translation>
    </message>
    <message>
        <source>恢复 %1 的录制 · </source>
        <translation>Recovering the recording of %1 · </translation>
    </message>
    <message>
        <source>已恢复 %1 的录制  %2</source>
        <translation>Recovered the recording of %1  %2</translation>
    </message>
    <message>
        <source>上次录制  </source>
        <translation>Last recording  </translation>
    </message>
    <message>
        <source>无法开始录制</source>
        <translation>Cannot start recording</translation>
    </message>
    <message>
        <source>实时预览</source>
        <translation>Live preview</translation>
    </message>
</context>
<context>
    <name>TfrmSelect</name>
    <message>
        <source>双击开始录制</source>
        <translation>Double-click to record</translation>
    </message>
    <message>
        <source>左:%1,上:%2,宽:%3,高:%4</source>
        <translation>Left: %1, top: %2, width: %3, height: %4</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>提示</source>
        <translation>Tamblor</translation>
    </message>
    <message>
        <source>对不起，Tamblor已运行，检查桌面右下角Tamblor图标！</source>
        <translation>Tamblor is already running: its window has been brought to the front (or look for its icon in the tray).</translation>
    </message>
</context>
</TS>
