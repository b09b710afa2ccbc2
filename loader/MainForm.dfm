object MainForm: TMainForm
  BorderIcons = []
  BorderStyle = bsDialog
  Caption = 'QMX Loader'
  ClientHeight = 43
  ClientWidth = 205
  Font.Charset = 1
  Font.Color = -16777208
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  PixelsPerInch = 96
  Position = poScreenCenter
  Visible = True
  OnPaint = FormPaint
  TextHeight = 13
  object AppExec: TKX_AppExec
    Wait = True
    WindowState = wsNormal
  end
  object LoadingQMX: TKX_Label
    Left = 16
    Top = 8
    Width = 180
    Height = 29
    Caption = 'Loading QMX....'
    Font.Charset = 1
    Font.Color = -16777208
    Font.Height = -24
    Font.Name = 'MS Sans Serif'
    Font.Style = [fsBold]
    ShowFocus = False
  end
end
